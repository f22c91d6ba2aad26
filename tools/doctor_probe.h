// What `orvex doctor` looks at, gathered from the system as it is: the library loaded, libusb,
// usbfs, the attached devices of the vendor with their nodes, access and kernel drivers, the
// udev rule, and a short stream from a virtual device with the scheduling its reader got. The checks themselves (doctor.h) judge
// such a view, so that they can be tried on any view a test makes up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tool {

struct DeviceNode {
  std::string path;             // /dev/bus/usb/BBB/AAA
  bool exists = false;
  std::string owner, group;     // names (or numbers where the system has no name)
  unsigned mode = 0;            // permission bits
  bool accessible = false;      // this user may read and write it
};

struct AttachedDevice {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string busAddress;       // BBB/AAA
  DeviceNode node;
  std::int32_t openResult = 0;  // OpenDevice on its index, on the USB bus
  std::string openFailure;      // why it failed, as the library keeps it (GetOrvexLastFailure)
  // The kernel driver bound to interface 0: empty when none, "usbfs" when a program has claimed
  // the interface; nullopt when the system does not say.
  std::optional<std::string> interfaceDriver;
};

// How a stream's reader is scheduled, as seen on the virtual device's stream.
struct ReaderPriorityView {
  bool looked = false;            // a reader was seen streaming
  int fifoPriority = 0;           // its SCHED_FIFO priority; 0 for normal scheduling
  bool turnedOff = false;         // ORVEX_REALTIME=0 in the environment
  std::uint64_t rtprioLimit = 0;  // this process's RLIMIT_RTPRIO (soft)
};

// How the system clock stands, as the kernel tells it (adjtimex), and which time daemons run:
// what decides how well the stamps of two hosts agree.
struct ClockView {
  bool looked = false;
  bool synchronised = false;          // STA_UNSYNC clear and not TIME_ERROR
  std::int64_t estimatedErrorUs = 0;  // the kernel's esterror
  std::int64_t maximumErrorUs = 0;    // the kernel's maxerror
  std::vector<std::string> daemons;   // chronyd, ntpd, ptp4l, phc2sys, systemd-timesyncd... that run
};

struct SystemView {
  std::string libraryVersion;
  std::string libraryPath;
  int libusbStart = 0;          // libusb_init's result: 0, or a negative libusb error
  std::string libusbVersion;    // "1.0.26"
  std::string libusbError;      // libusb's name for a failed start
  std::string usbfsPath = "/dev/bus/usb";
  bool usbfsPresent = false;
  std::vector<AttachedDevice> devices;
  std::vector<std::string> udevRules;   // installed copies of the rule that name the vendor
  std::string udevRuleSource;           // where a rule to install can be taken from (relative:
                                        // in the source tree)
  std::string virtualStream;            // empty when a virtual device streamed as it should
  ReaderPriorityView readerPriority;
  ClockView clock;
};

// Looks at this system. The library's device source is left on the USB bus.
SystemView ProbeSystem();

}  // namespace orvex::tool
