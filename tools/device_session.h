// An open device index for as long as the object lives (OpenDevice ... CloseDevice), with the
// explanation the tool gives when a device does not open.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvex::tool {

// Switches to `count` virtual devices (count > 0); 0 leaves the USB bus.
void UseDeviceSource(int simulatedCount);

// Why OpenDevice(index) answered `code`, in a user's words (permission, missing device, ...).
std::string OpenFailureText(int index, std::int32_t code, bool simulated);

class DeviceSession {
 public:
  // Opens `index`; throws ToolError with OpenFailureText when it does not open.
  DeviceSession(int index, bool simulated);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  int Index() const { return index_; }

 private:
  int index_;
};

// A failure the tool reports in one line and ends with exit status 1.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvex::tool
