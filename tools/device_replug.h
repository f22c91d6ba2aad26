// Opening a local source's device again once it was unplugged and came back, configured exactly
// as at the start of the recording, so that the recording goes on with it as a new segment.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "acquisition.h"
#include "block_source.h"

namespace orvex::tool {

class DeviceSession;

// The indices the local sources of one recording hold open: a device back is never looked for
// at one of them (opening an open index again would reset the device another source records).
struct HeldIndices {
  std::mutex lock;
  std::set<int> open;
};

// A device is taken for the one back when it was attached after the device left: the count of
// attached devices rose above what it was then, and it is numbered at or past that count (new
// devices are numbered after those still attached), at an index no source of the recording
// holds, and OpenDevice opens it (so it is of the product the library opens).
class DeviceReplug : public DeviceReopener {
 public:
  // `settings` and `options` as the device was configured at the start (`settings.device` its
  // index then); `session` holds the index open and is told where the device moves.
  // `rate` is the rate it achieved then: a device that does not reach it again is not taken.
  DeviceReplug(const SourceSettings& settings, const AcquireOptions& options, double rate, DeviceSession& session,
               std::shared_ptr<HeldIndices> held);

  double WaitSeconds() const override { return waitSeconds_; }
  void Left(int index) override;
  std::optional<int> TryReopen(std::string& text) override;

 private:
  SourceSettings settings_;
  AcquireOptions options_;
  DeviceSession& session_;
  std::shared_ptr<HeldIndices> held_;
  double rate_;
  bool simulated_;
  double waitSeconds_;
  int countWhenLeft_ = 0;
};

}  // namespace orvex::tool
