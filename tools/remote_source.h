// A remote source of a network stream as the block source of a recording (orvex acquire --from):
// the blocks in order, on the timeline of the recording's first block, and the sets lost between
// hosts as network losses of exact place.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "block_source.h"
#include "receiver.h"

namespace orvex::tool {

class RemoteBlockSource : public BlockSource {
 public:
  // Subscribes and waits for the source's description; throws net::NetError (the server does
  // not answer, refuses, has no such source, speaks another major version).
  explicit RemoteBlockSource(net::ReceiverOptions options);

  const net::Description& Description() const { return description_; }
  const std::string& SourceId() const { return receiver_.Source(); }
  // The serving host's latest clock state, once one arrived.
  const std::optional<net::ClockState>& Clock() const { return clock_; }

  SourceRead Read(std::size_t want, std::chrono::milliseconds timeout) override;
  SourceLosses Losses() const override;
  // The serving host's clock as its latest state told (this host's until one arrived).
  SourceClock StampClock() const override;

 private:
  // A header's place on the recording's timeline: its set numbers and drops from the first
  // block's of its stream, after the rows of the streams before.
  StampedBlock Rebased(const net::BlockHeader& header) const;
  // The stream changed to `streamId`: the rows and losses so far become the base of the next.
  void LeaveStream(std::uint64_t streamId);
  // Whether a new stream's description keeps the recording's shape (channels and rate).
  bool SameShape(const net::Description& other) const;

  net::ReceiverOptions options_;
  net::Receiver receiver_;
  net::Description description_;
  std::optional<net::ClockState> clock_;
  std::optional<net::BlockHeader> first_;  // of the current stream
  // A stream the source changed to, whose first block begins a new segment, and its description
  // once it came.
  std::optional<std::uint64_t> nextStream_;
  std::optional<net::Description> nextDescription_;
  // The rows and losses of the streams before the current one.
  std::int64_t rowBase_ = 0;
  SourceLosses lossBase_;
  std::uint64_t clockStepBase_ = 0;
  net::BlockHeader last_;                  // the last block or lost message taken
  zmq::message_t samples_;                 // of the block handed out last
  std::vector<float> aligned_;
  std::chrono::steady_clock::time_point lastHeard_;
};

}  // namespace orvex::tool
