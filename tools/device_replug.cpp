#include "device_replug.h"

#include <unistd.h>

#include "device_session.h"
#include "device_setup.h"
#include "number_text.h"
#include "orvex.h"

namespace orvex::tool {

namespace {

// Calibration warnings and notes of a device configured again, on standard error.
void SayAside(const std::string& line) {
  const std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace

DeviceReplug::DeviceReplug(const SourceSettings& settings, const AcquireOptions& options, double rate,
                           DeviceSession& session, std::shared_ptr<HeldIndices> held)
    : settings_(settings),
      options_(options),
      session_(session),
      held_(std::move(held)),
      rate_(rate),
      simulated_(options.simulated > 0),
      waitSeconds_(options.replugWaitSeconds) {
  // A virtual device attached later is numbered apart from its index, so the settings that
  // address a virtual device by number (its counting, its external reference) are left to
  // whoever attached it.
  options_.counting = false;
  options_.simulated = 0;
}

void DeviceReplug::Left(int index) {
  const std::lock_guard lock(held_->lock);
  StopRead(index);
  CloseDevice(index);
  held_->open.erase(index);
  session_.Moved(-1);
  countWhenLeft_ = FindUSBDAQ();
}

std::optional<int> DeviceReplug::TryReopen(std::string& text) {
  const std::lock_guard lock(held_->lock);
  const int count = FindUSBDAQ();
  // Another device that left meanwhile lowers the count the new one is looked for past.
  if (count < countWhenLeft_) countWhenLeft_ = count;
  for (int index = countWhenLeft_; index < count; ++index) {
    if (held_->open.contains(index) || OpenDevice(index) != ORVEX_OK) continue;
    held_->open.insert(index);
    session_.Moved(index);
    SourceSettings settings = settings_;
    settings.device = index;
    bool configured = false;
    try {
      configured = Configure(settings, options_, SayAside).achievedRate == rate_;
    } catch (const std::exception&) {  // gone again while it was configured
    }
    if (!configured) {
      CloseDevice(index);
      held_->open.erase(index);
      session_.Moved(-1);
      continue;
    }
    text = "device " + IntegerText(settings_.device) + " is back (" +
           (simulated_ ? std::string("virtual") : DeviceText(index, false)) + ", index " + IntegerText(index) + ")";
    return index;
  }
  return std::nullopt;
}

}  // namespace orvex::tool
