// Where a recording's blocks come from: the local device (GetAiStamped), or a remote source of a
// network stream. The recording itself (the timeline, the writer, the progress line, the end) is
// the same for both; a source only says what it read and what it lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "block_place.h"
#include "stall_watch.h"

namespace orvex::tool {

struct SourceRead {
  enum class Kind {
    kBlock,        // sets with their stamps
    kNothingYet,   // the wait ran out; the stream goes on
    kNetworkLoss,  // sets lost between hosts
    kEnded,        // no more sets will come; `text` says why
  };
  Kind kind = Kind::kNothingYet;
  // kBlock, and kNetworkLoss of a block message whose place is known: where the block lies.
  StampedBlock stamped;
  // kBlock: channel c's values at data[c * stride + i], i < sets.
  const float* data = nullptr;
  std::size_t stride = 0;
  std::size_t sets = 0;  // kBlock; kNetworkLoss: the sets lost on the network
  // kNetworkLoss: whether `stamped` places the lost sets (a message whose header the server still
  // had); else they are the `sets` before the next block, after `hostSetsBefore` sets lost on the
  // serving host.
  bool placed = false;
  std::uint64_t hostSetsBefore = 0;
  // kBlock: the steps of the system clock the stamps took on since the recording began, and how
  // far the last one moved the clock (0 where not known).
  std::uint64_t clockSteps = 0;
  std::int64_t lastStepNs = 0;
  // kBlock: the number of the block's first set in its own stream (before any rebasing), that
  // stream's id (0 for a local device), and whether the block begins a new stream of the source
  // (a remote source's server restarted): its `stamped` then counts from that stream's start.
  std::int64_t streamSet = 0;
  std::uint64_t streamId = 0;
  bool newSegment = false;
  bool stalled = false;  // kNothingYet: the source has been silent longer than it may be
  std::string text;      // kEnded; kNothingYet when stalled
};

// What a source has lost so far, for the progress line and the summary.
struct SourceLosses {
  std::int64_t overwritten = 0;
  std::int64_t transferErrors = 0;
  std::int64_t deviceDropped = 0;   // the estimate of the device's drops
  bool remote = false;              // the network figures below apply
  std::uint64_t networkSets = 0;    // sets lost between hosts
  std::uint64_t repairedMessages = 0;
  std::uint64_t malformedMessages = 0;
};

// How the clock a source's stamps are on stands: synchronised or not and its errors, as the
// kernel tells them (adjtimex; the serving host's for a remote source).
struct SourceClock {
  bool synchronised = false;
  std::int64_t estimatedErrorNs = 0;
  std::int64_t maximumErrorNs = 0;
};

// This host's clock, as the kernel tells it.
SourceClock HostClock();

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Sampling begins: what the first block will start with is sampled after this.
  virtual void Start() {}
  // The next block, of at most `want` sets where the source can choose (a remote source's
  // blocks have the sizes the server gave them), waiting up to `timeout`.
  virtual SourceRead Read(std::size_t want, std::chrono::milliseconds timeout) = 0;
  // Sampling ends.
  virtual void Stop() {}
  virtual SourceLosses Losses() const = 0;
  // How the clock of its stamps stands now.
  virtual SourceClock StampClock() const { return HostClock(); }
};

// The read latency a recorder asks of the library (SetReadLatency): transfers of about 10 ms, so
// that the reader wakes a hundred times a second at most, which a recording's 50 ms blocks
// never notice.
inline constexpr int kRecorderLatencyMs = 10;

// The local device `index`, streaming `channels` at `rate`.
class DeviceBlockSource : public BlockSource {
 public:
  // Streaming is asked for with a read latency of `latencyMs` (SetReadLatency).
  DeviceBlockSource(int index, const std::vector<int>& channels, double rate, int latencyMs = kRecorderLatencyMs);
  ~DeviceBlockSource() override;
  void Start() override;
  SourceRead Read(std::size_t want, std::chrono::milliseconds timeout) override;
  void Stop() override;
  SourceLosses Losses() const override;

 private:
  int index_;
  int latencyMs_;
  int mask_;
  std::size_t channels_;
  std::vector<float> data_;
  bool streaming_ = false;
  StampedBlock stamped_;
  // No data for this long while the process ran means the device has stopped sending.
  StallWatch stall_;
};

}  // namespace orvex::tool
