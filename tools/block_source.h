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
};

// The local device `index`, streaming `channels` at `rate`.
class DeviceBlockSource : public BlockSource {
 public:
  DeviceBlockSource(int index, const std::vector<int>& channels, double rate);
  ~DeviceBlockSource() override;
  void Start() override;
  SourceRead Read(std::size_t want, std::chrono::milliseconds timeout) override;
  void Stop() override;
  SourceLosses Losses() const override;

 private:
  int index_;
  int mask_;
  std::size_t channels_;
  std::vector<float> data_;
  bool streaming_ = false;
  StampedBlock stamped_;
  // No data for this long while the process ran means the device has stopped sending.
  StallWatch stall_;
};

}  // namespace orvex::tool
