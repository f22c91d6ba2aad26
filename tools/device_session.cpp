/*
 * Chooses between virtual and USB devices, holds one device open through an object's lifetime, and
 * turns a failed open into an explanation. UseDeviceSource has to run before a session is made,
 * since the index then counts devices of the chosen kind. A session that fails to open throws from
 * its constructor, so its destructor doesn't run and CloseDevice isn't called for it.
 */
#include "device_session.h"

#include <stdexcept>

#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "usb_probe.h"

namespace orvex::tool {

void UseDeviceSource(int simulatedCount) {
  if (simulatedCount > 0) Check("UseSimulatedDevices", UseSimulatedDevices(simulatedCount));
}

std::string OpenFailureText(int index, std::int32_t code, bool simulated) {
  std::string failure = "device " + IntegerText(index) + " does not open (OpenDevice: " +
                        IntegerText(code) + ", " + ResultText(code) + ")";
  // The library's reason (libusb's error, the product found, ...), where it says more than the code.
  const std::string why = LastFailureText(index);
  // LastFailureText may merely repeat the code's own text, which is in the message already.
  const bool reasonGiven = !why.empty() && why != ResultText(code);
  if (reasonGiven) failure += ": " + why;
  if (code == ORVEX_ERR_NO_DEVICE) {
    return failure + (simulated ? "" : "; no device of vendor 04b4 is attached (or USB is not available)");
  }
  if (code == ORVEX_ERR_INDEX) {
    // The device count stands in when the library gave no reason, as in "; 1 device(s) attached,
    // `orvex list` shows them".
    return failure + "; " + (reasonGiven ? "" : IntegerText(FindUSBDAQ()) + " device(s) attached, ") +
           "`orvex list` shows them";
  }
  if (code == ORVEX_ERR_WRONG_PRODUCT && !simulated) {
    std::vector<UsbDeviceEntry> devices = ListUsbDevices(ORVEX_VENDOR_ID);
    // The bus is listed afresh here, so a device unplugged since the open attempt can leave the
    // index past the end; the plain message is then returned.
    if (index < static_cast<int>(devices.size())) {
      const UsbDeviceEntry& device = devices[static_cast<std::size_t>(index)];
      if (device.permissionDenied) {
        return failure + "; permission denied on " + device.NodePath() +
               ": install the udev rule " + UdevRuleLocation() +
               " into /etc/udev/rules.d and plug the device in again";
      }
      if (device.productId != ORVEX_PRODUCT_ID) {
        return failure + "; " + IdText(device.vendorId, device.productId) + " is not an Orvex device";
      }
      return failure + "; the device may be in use by another program";
    }
  }
  return failure;
}

DeviceSession::DeviceSession(int index, bool simulated) : index_(index) {
  std::int32_t opened = OpenDevice(index);
  if (opened != ORVEX_OK) throw ToolError(OpenFailureText(index, opened, simulated));
}

DeviceSession::~DeviceSession() { CloseDevice(index_); }

}  // namespace orvex::tool
