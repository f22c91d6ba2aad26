// What a server keeps of one source for repair: the samples of the last seconds (at most a
// number of bytes), and the headers of many more block messages, so that a message whose
// samples are gone can still be told exactly (which sets it held). Samples are kept as the
// ZeroMQ messages that were published: a repair answer shares their buffer, never copies it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include <zmq.hpp>

#include "wire.h"

namespace orvex::net {

class RetainedWindow {
 public:
  // `retainSets`: how many sets of samples to keep (seconds x rate); `maxBytes`: at most this
  // many bytes of samples.
  RetainedWindow(std::uint64_t retainSets, std::size_t maxBytes, std::size_t headerCapacity = kRetainedHeaders);

  // A new stream: everything of the old one is forgotten.
  void Restart(std::uint64_t streamId);
  // The next block message of the stream, in sequence order; `samples` is shared, not copied.
  void Add(const BlockHeader& header, const zmq::message_t& samples);

  enum class Holding { kSamples, kGone, kUnknown };
  struct Found {
    Holding holding = Holding::kUnknown;
    BlockHeader header;
    const zmq::message_t* samples = nullptr;  // valid until the next Add or Restart
  };
  Found Find(std::uint64_t sequence) const;

  std::uint64_t StreamId() const { return streamId_; }
  std::size_t SampleBytes() const { return sampleBytes_; }
  std::size_t SampleMessages() const { return samples_.size(); }

 private:
  void Trim();

  std::uint64_t retainSets_;
  std::size_t maxBytes_;
  std::size_t headerCapacity_;
  std::uint64_t streamId_ = 0;
  std::deque<BlockHeader> headers_;  // consecutive sequences, oldest first
  std::deque<zmq::message_t> samples_;  // the samples of the newest headers_
  std::size_t sampleBytes_ = 0;
};

}  // namespace orvex::net
