/*
 * Collects the facts of a SystemView by asking the system directly: libusb, sysfs, /proc, the udev
 * folders, the kernel clock and the library itself. ProbeSystem drives it and the helpers each
 * fill one part; most trouble is recorded in the view as an empty, false or missing value for the
 * judges to interpret. The library's device source is state shared by the whole process, so the
 * order counts: attached devices are opened with the source on the USB bus, and the virtual stream
 * switches to simulation and back afterwards.
 */
#include "doctor_probe.h"

#include <dlfcn.h>
#include <grp.h>
#include <libusb.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "usb_probe.h"

namespace orvex::tool {

namespace {

namespace fs = std::filesystem;

// An id without an account entry, common in containers, is shown as its number.
std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : IntegerText(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : IntegerText(gid);
}

DeviceNode LookAtNode(const std::string& path) {
  DeviceNode node;
  node.path = path;
  struct stat status {};
  // A node that cannot be looked at keeps the defaults, so exists and accessible stay false and
  // only the path is filled in.
  if (stat(path.c_str(), &status) != 0) return node;
  node.exists = true;
  node.owner = UserName(status.st_uid);
  node.group = GroupName(status.st_gid);
  // Drops the file type and keeps the permission bits: 020664 becomes 0664.
  node.mode = status.st_mode & 07777;
  // access lets the kernel decide, including access control lists, and it judges by the real user
  // id. Both reading and writing are asked for because a USB device node must be opened for both
  // to transfer data.
  node.accessible = access(path.c_str(), R_OK | W_OK) == 0;
  return node;
}

// sysfs names a device by its bus and port path ("1-1.4"), its interfaces "1-1.4:1.0".
std::optional<std::string> InterfaceDriver(int bus, int address) {
  // The error code keeps the directory iterators from throwing when sysfs is absent; the loop then
  // has no entries and the answer is nullopt.
  std::error_code error;
  const fs::path devices = "/sys/bus/usb/devices";
  for (const fs::directory_entry& entry : fs::directory_iterator(devices, error)) {
    std::ifstream busFile(entry.path() / "busnum"), addressFile(entry.path() / "devnum");
    int entryBus = -1, entryAddress = -1;
    // Interface entries sit in the same folder but have no busnum or devnum, so they drop out here
    // and only devices are compared.
    if (!(busFile >> entryBus) || !(addressFile >> entryAddress)) continue;
    if (entryBus != bus || entryAddress != address) continue;
    const std::string name = entry.path().filename().string();
    for (const fs::directory_entry& part : fs::directory_iterator(devices, error)) {
      const std::string partName = part.path().filename().string();
      // The colon stops "1-1" from matching "1-1.4:1.0", and the ending ".0" selects interface 0
      // in whichever configuration is active.
      if (partName.rfind(name + ":", 0) != 0 || !partName.ends_with(".0")) continue;
      const fs::path driver = fs::read_symlink(part.path() / "driver", error);
      // An interface without a driver has no such link, so the failed read becomes the empty
      // string that means none; otherwise the last part of the link's target is the driver's name.
      return error ? std::string() : driver.filename().string();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Lists a copy of the rule only if it can be read and mentions the vendor id. Where /lib is a link
// to /usr/lib one file turns up under two folders, so real paths are compared and the first
// spelling is kept.
std::vector<std::string> InstalledRules() {
  std::vector<std::string> found;
  for (const char* folder : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    const fs::path rule = fs::path(folder) / "60-orvex.rules";
    std::ifstream file(rule);
    std::stringstream text;
    text << file.rdbuf();
    if (!file || text.str().find("04b4") == std::string::npos) continue;
    std::error_code error;
    const fs::path real = fs::canonical(rule, error);
    bool seen = false;
    for (const std::string& other : found) seen = seen || fs::canonical(other, error) == real;
    if (!seen) found.push_back(rule.string());
  }
  return found;
}

// Asks the dynamic loader which object contains a function of the library, which names the copy in
// use even when several are installed. Links are resolved to the real file; if that fails, the
// loader's own name is returned.
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetOrvexVersion), &info) == 0 || info.dli_fname == nullptr) return "?";
  std::error_code error;
  const fs::path real = fs::canonical(info.dli_fname, error);
  return error ? info.dli_fname : real.string();
}

// The scheduling of this process's reader thread (named orvex-reader), while one streams.
void LookAtReader(ReaderPriorityView& priority) {
  const char* setting = std::getenv("ORVEX_REALTIME");
  // Exactly "0" counts as off; an unset variable or any other text does not.
  priority.turnedOff = setting != nullptr && std::strcmp(setting, "0") == 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0) priority.rtprioLimit = limit.rlim_cur;
  std::error_code error;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "orvex-reader") continue;
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_param param{};
    const int policy = sched_getscheduler(tid);
    // A thread can end between the listing and these calls, in which case it is passed over and
    // looked stays false.
    if (policy < 0 || sched_getparam(tid, &param) != 0) continue;
    priority.looked = true;
    // The kernel may report the policy with the reset-on-fork flag added, so the flag is masked
    // off before comparing; otherwise a SCHED_FIFO thread carrying it would be taken for a normal
    // one.
    priority.fifoPriority = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? param.sched_priority : 0;
    return;
  }
}

// Eight channels of a virtual device for a tenth of a second, each near its input of
// 0.5 + 0.5 k volts, and how its reader is scheduled. Returns what went wrong, or nothing.
std::string StreamFromVirtualDevice(ReaderPriorityView& priority) {
  constexpr int kSets = 1000;
  if (const std::int32_t result = UseSimulatedDevices(1); result != ORVEX_OK) {
    return "UseSimulatedDevices(1): " + IntegerText(result) + ", " + GetOrvexErrorText(result);
  }
  std::string problem;
  // Keeps the first failure and returns whether all is well so far, so the && chain below stops at
  // the first failing call and its message survives. Only negative results count as failures,
  // which lets a call return a positive value.
  auto step = [&problem](const char* call, std::int32_t result) {
    if (problem.empty() && result < 0) problem = std::string(call) + ": " + IntegerText(result) + ", " + GetOrvexErrorText(result);
    return problem.empty();
  };
  std::vector<float> data(static_cast<std::size_t>(kSets) * ORVEX_CHANNELS);
  double achieved = 0.0;
  if (step("OpenDevice", OpenDevice(0))) {
    step("SetOrvexAiRange", SetOrvexAiRange(0, ORVEX_ALL_CHANNELS, ORVEX_RANGE_10V)) &&
        step("SetClockSource", SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0)) &&
        step("SetSampleRate", SetSampleRate(0, 10000.0, &achieved)) &&
        step("SetInputSignal", SetInputSignal(0, ORVEX_ALL_CHANNELS, ORVEX_SIGNAL_DC)) &&
        step("SetTrig", SetTrig(0, 0, 1, 0)) && step("SetChanSel", SetChanSel(0, ORVEX_ALL_CHANNELS)) &&
        step("StartRead", StartRead(0)) && step("SetTrig", SetTrig(0, 0, 1, 1)) &&
        step("GetAi", GetAi(0, kSets, ORVEX_ALL_CHANNELS, data.data(), 2000));
    // This must come before StopRead, because the reader thread can be examined only while the
    // stream runs.
    if (problem.empty()) LookAtReader(priority);
    StopRead(0);
    CloseDevice(0);
  }
  // Reached on success and failure alike once simulation was switched on, so later calls find the
  // USB bus again.
  UseSimulatedDevices(0);
  if (!problem.empty()) return problem;
  for (int channel = 0; channel < ORVEX_CHANNELS; ++channel) {
    double sum = 0.0;
    // The samples lie channel after channel, 1000 each, so channel 2 occupies elements 2000 to
    // 2999. Its mean should be 0.5 + 0.5 * 2 = 1.5 V, and anything between 1.45 and 1.55 V is
    // accepted. The comparison below is negated so that a NaN mean is reported too.
    for (int set = 0; set < kSets; ++set) sum += data[static_cast<std::size_t>(channel * kSets + set)];
    const double mean = sum / kSets, expected = 0.5 + 0.5 * channel;
    // Uncalibrated, the virtual front end is off by well under 1 %.
    if (!(std::fabs(mean - expected) < 0.05)) {
      return "channel " + IntegerText(channel) + " reads " + FixedText(mean, 4) + " V instead of about " +
             FixedText(expected, 1) + " V";
    }
  }
  return {};
}

}  // namespace

namespace {

// The time daemons that run: their process names under /proc.
std::vector<std::string> TimeDaemons() {
  // The kernel cuts a process name in comm to 15 characters, so systemd-timesyncd has to be listed
  // as "systemd-timesyn" to match.
  static const char* const kNames[] = {"chronyd", "ntpd", "ptp4l", "phc2sys", "systemd-timesyn", "openntpd", "timemaster"};
  std::vector<std::string> found;
  std::error_code error;
  // Processes come and go during the walk; increment with an error code ends the loop where a
  // range-for would throw.
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry->path() / "comm");
    std::string command;
    std::getline(comm, command);
    for (const char* known : kNames) {
      if (command == known && std::find(found.begin(), found.end(), command) == found.end()) found.push_back(command);
    }
  }
  return found;
}

ClockView LookAtClock() {
  ClockView view;
  timex kernel{};
  kernel.modes = 0;  // read only
  const int state = adjtimex(&kernel);
  view.looked = true;
  // A failed call returns a negative state and counts as not synchronised, as does either of the
  // kernel's two signs of a clock that is not being steered.
  view.synchronised = state >= 0 && state != TIME_ERROR && (kernel.status & STA_UNSYNC) == 0;
  view.estimatedErrorUs = kernel.esterror;
  view.maximumErrorUs = kernel.maxerror;
  view.daemons = TimeDaemons();
  return view;
}

}  // namespace

SystemView ProbeSystem() {
  SystemView view;
  view.libraryVersion = GetOrvexVersion();
  view.libraryPath = LibraryPath();
  const libusb_version* version = libusb_get_version();
  view.libusbVersion = IntegerText(version->major) + "." + IntegerText(version->minor) + "." + IntegerText(version->micro);
  libusb_context* context = nullptr;
  view.libusbStart = libusb_init(&context);
  // The context serves only to learn whether libusb starts, so it is released at once; after a
  // failure there is none to release.
  if (view.libusbStart == 0) {
    libusb_exit(context);
  } else {
    view.libusbError = libusb_error_name(view.libusbStart);
  }
  std::error_code error;
  view.usbfsPresent = fs::is_directory(view.usbfsPath, error);

  if (view.libusbStart == 0) {
    // OpenDevice below must reach real hardware, so simulation is switched off first.
    UseSimulatedDevices(0);
    std::vector<UsbDeviceEntry> entries = ListUsbDevices(ORVEX_VENDOR_ID);
    // The position in this list is passed to OpenDevice as the device index, so ListUsbDevices has
    // to keep the library's order.
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const UsbDeviceEntry& entry = entries[index];
      AttachedDevice device;
      device.vendorId = entry.vendorId;
      device.productId = entry.productId;
      device.busAddress = entry.BusAddress();
      device.node = LookAtNode(entry.NodePath());
      // Before opening: the library takes the interface over from a kernel driver.
      device.interfaceDriver = InterfaceDriver(entry.bus, entry.address);
      device.openResult = OpenDevice(static_cast<std::int32_t>(index));
      if (device.openResult == ORVEX_OK) {
        CloseDevice(static_cast<std::int32_t>(index));
      } else {
        // Fetched directly after the failed open, before another call on this index could change
        // it.
        device.openFailure = LastFailureText(static_cast<std::int32_t>(index));
      }
      view.devices.push_back(device);
    }
  }
  view.udevRules = InstalledRules();
  view.udevRuleSource = UdevRuleLocation();
  // The relative fallback is what makes the suggested install command mention the source tree.
  if (!fs::is_regular_file(view.udevRuleSource, error)) view.udevRuleSource = "udev/60-orvex.rules";
  // Comes after the attached devices because it changes the library's device source, and it fills
  // readerPriority as a side effect.
  view.virtualStream = StreamFromVirtualDevice(view.readerPriority);
  view.clock = LookAtClock();
  return view;
}

}  // namespace orvex::tool
