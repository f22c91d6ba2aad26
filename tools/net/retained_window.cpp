#include "retained_window.h"

#include <algorithm>

namespace orvex::net {

RetainedWindow::RetainedWindow(std::uint64_t retainSets, std::size_t maxBytes, std::size_t headerCapacity)
    : retainSets_(retainSets), maxBytes_(maxBytes), headerCapacity_(std::max<std::size_t>(1, headerCapacity)) {}

void RetainedWindow::Restart(std::uint64_t streamId) {
  streamId_ = streamId;
  headers_.clear();
  samples_.clear();
  sampleBytes_ = 0;
}

void RetainedWindow::Add(const BlockHeader& header, const zmq::message_t& samples) {
  // Sequences are consecutive; anything else starts the record anew rather than mislabel.
  if (!headers_.empty() && header.sequence != headers_.back().sequence + 1) Restart(streamId_);
  headers_.push_back(header);
  zmq::message_t shared;
  shared.copy(const_cast<zmq::message_t&>(samples));  // a reference to the same buffer
  sampleBytes_ += shared.size();
  samples_.push_back(std::move(shared));
  Trim();
}

void RetainedWindow::Trim() {
  while (headers_.size() > headerCapacity_) headers_.pop_front();
  if (samples_.size() > headers_.size()) {
    while (samples_.size() > headers_.size()) {
      sampleBytes_ -= samples_.front().size();
      samples_.pop_front();
    }
  }
  // Samples kept: the newest messages whose sets lie within retainSets of the newest set, and
  // that fit in maxBytes (the newest always stays).
  const std::int64_t newestEnd = headers_.back().EndSet();
  while (samples_.size() > 1) {
    const BlockHeader& oldest = headers_[headers_.size() - samples_.size()];
    const bool tooOld = static_cast<std::uint64_t>(newestEnd - oldest.firstSet) > retainSets_;
    if (!tooOld && sampleBytes_ <= maxBytes_) break;
    sampleBytes_ -= samples_.front().size();
    samples_.pop_front();
  }
}

RetainedWindow::Found RetainedWindow::Find(std::uint64_t sequence) const {
  Found found;
  if (headers_.empty() || sequence < headers_.front().sequence || sequence > headers_.back().sequence) return found;
  const std::size_t index = static_cast<std::size_t>(sequence - headers_.front().sequence);
  found.header = headers_[index];
  const std::size_t firstWithSamples = headers_.size() - samples_.size();
  if (index >= firstWithSamples) {
    found.holding = Holding::kSamples;
    found.samples = &samples_[index - firstWithSamples];
  } else {
    found.holding = Holding::kGone;
  }
  return found;
}

}  // namespace orvex::net
