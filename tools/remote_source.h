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

 private:
  // A header's place on the recording's timeline: its set numbers and drops from the first
  // block's.
  StampedBlock Rebased(const net::BlockHeader& header) const;

  net::ReceiverOptions options_;
  net::Receiver receiver_;
  net::Description description_;
  std::optional<net::ClockState> clock_;
  std::optional<net::BlockHeader> first_;  // of the recording
  net::BlockHeader last_;                  // the last block or lost message taken
  zmq::message_t samples_;                 // of the block handed out last
  std::vector<float> aligned_;
  std::chrono::steady_clock::time_point lastHeard_;
};

}  // namespace orvex::tool
