/*
 * Turns a SystemView into an ordered list of verdicts and prints them. RunDoctor takes the view
 * from ProbeSystem, JudgeSystem walks through it, and CheckLine renders each result. The judges
 * take the state of the system from the view and keep none of their own, so a check that depends
 * on an earlier one reads the view's fields again instead of the earlier verdict. The per-device
 * judges append to the list they are handed, which makes the order of calls in JudgeSystem the
 * order of the printed lines.
 */
#include "doctor.h"

#include <cstdio>

#include "number_text.h"
#include "orvex.h"
#include "usb_probe.h"

namespace orvex::tool {

namespace {

// These builders keep a rule that CheckLine relies on: a pass or a skip has an empty fix, while a
// note or a failure brings one, because the fix is printed for those two without testing whether
// it is there.
CheckResult Pass(std::string finding) { return {Verdict::kPass, std::move(finding), {}}; }
CheckResult Note(std::string finding, std::string fix) { return {Verdict::kNote, std::move(finding), std::move(fix)}; }
CheckResult Fail(std::string finding, std::string fix) { return {Verdict::kFail, std::move(finding), std::move(fix)}; }
CheckResult Skip(std::string finding) { return {Verdict::kSkip, std::move(finding), {}}; }

// Renders permission bits as ls does, with the type letter fixed to c because usbfs nodes are
// character devices. Each round takes one octal digit, owner first: 0664 gives 6, 6 and 4 at
// shifts 6, 3 and 0, hence "crw-rw-r--". The set-uid, set-gid and sticky bits are not shown.
std::string ModeText(unsigned mode) {
  std::string text = "c";
  for (int shift = 6; shift >= 0; shift -= 3) {
    text += (mode >> shift) & 4 ? 'r' : '-';
    text += (mode >> shift) & 2 ? 'w' : '-';
    text += (mode >> shift) & 1 ? 'x' : '-';
  }
  return text;
}

// IdText writes vendor and product as "vendor:product", so the first four characters are the
// vendor alone and the product passed here does not matter.
std::string VendorText() { return IdText(ORVEX_VENDOR_ID, 0).substr(0, 4); }

// ProbeSystem leaves a relative path when it finds no rule file at the library's location. Such a
// command works only from the top of the source tree, so the text says so first; an absolute path
// can be used from anywhere.
std::string RuleInstallFix(const SystemView& view) {
  const bool inSourceTree = !view.udevRuleSource.starts_with('/');
  return std::string(inSourceTree ? "in the source tree: " : "") + "sudo install -m 644 " + view.udevRuleSource +
         " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger";
}

// The index shown is the one the user passes to the library to open this device, so it must be the
// position in SystemView::devices.
std::string DeviceName(std::size_t index, const AttachedDevice& device) {
  return "device " + IntegerText(static_cast<std::int64_t>(index)) + " (" + device.busAddress + ")";
}

// Adds one or two results for a device. A missing node gives a single failure, since nothing
// further can be said about it. Otherwise the node's line comes first, then one line for the first
// condition that decides: access, product, the answer of OpenDevice, or success. The order
// matters, because a refused node also makes the open fail, and the permission is the more useful
// cause to name.
void JudgeDevice(std::size_t index, const AttachedDevice& device, const SystemView& view,
                 std::vector<CheckResult>& results) {
  const std::string name = DeviceName(index, device);
  const std::string id = IdText(device.vendorId, device.productId);
  if (!device.node.exists) {
    results.push_back(Fail(name + ": no device node " + device.node.path,
                           "usbfs lacks the node: plug the device in again; in a container, pass " +
                               view.usbfsPath + " in whole"));
    return;
  }
  // This line passes as soon as the node exists; owner, group and mode are there for the reader.
  // Whether the user gets in is decided below from accessible, because an access control list can
  // grant what the mode bits do not show.
  results.push_back(Pass(name + ": " + device.node.path + " " + device.node.owner + ":" + device.node.group +
                         " " + ModeText(device.node.mode)));
  // The fix depends on whether a rule is installed: without one the rule comes first, with one the
  // remaining causes are the login session and group membership.
  if (!device.node.accessible) {
    results.push_back(Fail(name + ": this user may not open " + device.node.path,
                           view.udevRules.empty()
                               ? "install the udev rule (see below), then plug the device in again"
                               : "the rule gives the logged-in user and the group plugdev access: plug the "
                                 "device in again, or `sudo usermod -aG plugdev $USER` and log in anew"));
  } else if (device.productId != ORVEX_PRODUCT_ID) {
    results.push_back(Fail(name + ": " + id + " is another product of the vendor, not an Orvex device (" +
                               IdText(ORVEX_VENDOR_ID, ORVEX_PRODUCT_ID) + ")",
                           "nothing to mend: the library counts it but does not open it; use the index of "
                           "an Orvex device"));
  } else if (device.openResult != ORVEX_OK) {
    results.push_back(Fail(name + ": this user may open the node, but OpenDevice answers " +
                               IntegerText(device.openResult) + ", " + GetOrvexErrorText(device.openResult) +
                               (device.openFailure.empty() ? "" : " (" + device.openFailure + ")"),
                           "another program may hold the device (`fuser -v " + device.node.path +
                               "`); close it, or plug the device in again"));
  } else {
    results.push_back(Pass(name + ": " + id + " opens"));
  }
}

// Reports who holds interface 0, as read before the probe opened the device. The optional has
// three meanings that must stay apart: no value is unknown and skips, an empty string means no
// driver, and a name is the driver. The null test therefore has to come before the dereferences.
// Of the names, "usbfs" alone fails, since it stands for another program's claim, whereas a kernel
// driver is detached on opening.
void JudgeDriver(std::size_t index, const AttachedDevice& device, std::vector<CheckResult>& results) {
  const std::string name = DeviceName(index, device);
  if (!device.interfaceDriver) {
    results.push_back(Skip(name + ": the system does not say which driver holds interface 0"));
  } else if (device.interfaceDriver->empty()) {
    results.push_back(Pass(name + ": no kernel driver holds interface 0"));
  } else if (*device.interfaceDriver == "usbfs") {
    results.push_back(Fail(name + ": a program has claimed interface 0",
                           "close the program that uses it (`fuser -v " + device.node.path + "` names it)"));
  } else {
    results.push_back(Pass(name + ": the kernel driver " + *device.interfaceDriver +
                           " holds interface 0; opening detaches it"));
  }
}

// Real-time scheduling keeps a stream's reader on time on a busy machine; without it the queued
// requests alone carry the stream while the reader waits for a core.
CheckResult JudgeReaderPriority(const ReaderPriorityView& view) {
  const std::string what = "real-time priority: ";
  // The probe sets looked once it has found a reader thread, so a virtual stream that failed leads
  // to a skip here and its own failure is reported separately.
  if (!view.looked) return Skip(what + "not looked at, without a virtual stream");
  // What was seen on the running thread outranks the settings: a priority above 0 passes before
  // the environment or the limit is considered. Those two serve to explain why a reader runs at
  // normal priority.
  if (view.fifoPriority > 0) {
    return Pass(what + "a stream's reader runs SCHED_FIFO at priority " + IntegerText(view.fifoPriority));
  }
  if (view.turnedOff) return Pass(what + "off (ORVEX_REALTIME=0), a stream's reader runs at normal priority");
  // A limit above 0 means the user was entitled to ask, so the cause lies elsewhere, and advice
  // about group limits would not help. With a limit of 0 the last return gives that advice
  // instead.
  if (view.rtprioLimit > 0) {
    return Note(what + "a stream's reader runs at normal priority: the system refused SCHED_FIFO although "
                       "RLIMIT_RTPRIO is " + IntegerText(static_cast<std::int64_t>(view.rtprioLimit)),
                "the process's control group may have no real-time time (cpu.rt_runtime_us); run it in one "
                "that has");
  }
  return Note(what + "a stream's reader runs at normal priority: this user may not use SCHED_FIFO "
                     "(RLIMIT_RTPRIO 0, no CAP_SYS_NICE)",
              "allow it through a group with a real-time limit: `@realtime - rtprio 10` in "
              "/etc/security/limits.d/99-realtime.conf, `sudo groupadd -f realtime && sudo usermod -aG realtime "
              "$USER`, and log in anew (a group the system already gives rtprio, such as audio, does as well)");
}

// Stamps are on CLOCK_REALTIME: two hosts' recordings agree as well as their clocks do.
CheckResult JudgeClock(const ClockView& view) {
  const std::string what = "system clock: ";
  if (!view.looked) return Skip(what + "not looked at");
  std::string daemons;
  // Joins the names with commas, so chronyd and phc2sys give " (chronyd, phc2sys running)"; with
  // no daemon the whole bracket disappears from the messages.
  for (const std::string& daemon : view.daemons) daemons += (daemons.empty() ? "" : ", ") + daemon;
  const std::string by = daemons.empty() ? "" : " (" + daemons + " running)";
  const std::string ptp = "for well below a millisecond, PTP with linuxptp (`sudo apt-get install linuxptp`; ptp4l "
                          "on a network card with hardware time stamps, phc2sys to the system clock)";
  // The error figures are left out for an unsynchronised clock, since they would suggest a bound
  // that does not hold.
  if (!view.synchronised) {
    return Note(what + "not synchronised" + by + ": stamps of this host and another may disagree by any amount",
                "for recordings of several hosts, run chrony (`sudo apt-get install chrony`, with a server on the "
                "local network) or, " + ptp);
  }
  const std::string errors = "synchronised" + by + ", estimated error " + IntegerText(view.estimatedErrorUs) +
                             " us, at most " + IntegerText(view.maximumErrorUs) + " us";
  // The kernel's upper bound decides, not its estimate: an estimated error of 50 us with a maximum
  // of 1500 us is a note, and a maximum of 999 us passes.
  if (view.maximumErrorUs >= 1000) {
    return Note(what + errors + ": two hosts' stamps may differ by more than a millisecond",
                "for sub-millisecond agreement, chrony with a server on the local network (`server HOST iburst` "
                "in /etc/chrony/chrony.conf), or " + ptp);
  }
  return Pass(what + errors);
}

}  // namespace

// Runs the checks from the library outwards and does not stop at a failure, so one run shows all
// that needs mending. Each check adds at least one result, except the per-device ones, which add
// none when no device is listed.
std::vector<CheckResult> JudgeSystem(const SystemView& view) {
  std::vector<CheckResult> results;
  results.push_back(Pass("library: libOrvex " + view.libraryVersion + " from " + view.libraryPath));

  const bool libusbStarts = view.libusbStart == 0;
  if (libusbStarts) {
    results.push_back(Pass("libusb " + view.libusbVersion + " starts"));
  } else {
    results.push_back(Fail("libusb " + view.libusbVersion + " does not start (" + view.libusbError + ")",
                           "this system gives programs no USB access (a container, or a kernel without "
                           "USB support): run where the device is attached, or pass the host's /dev/bus/usb "
                           "into the container"));
  }
  if (view.usbfsPresent) {
    results.push_back(Pass("usbfs: " + view.usbfsPath + " is there"));
  } else {
    results.push_back(Fail("usbfs: " + view.usbfsPath + " is missing, so no USB device can be reached here",
                           "run on a machine with USB, or pass the host's /dev/bus/usb into the container "
                           "(docker run --device /dev/bus/usb ...)"));
  }

  // Finding no devices means something only if the search could work. Without this test a
  // container lacking USB would be told to plug the device in, on top of the real failure above.
  const bool canLook = libusbStarts && view.usbfsPresent;
  const std::string vendor = "devices of vendor " + VendorText();
  if (!canLook) {
    // libusb is named first when both are absent, because usbfs is blamed only if libusb starts.
    results.push_back(Skip(vendor + ": not looked for, without " + (libusbStarts ? "usbfs" : "libusb")));
  } else if (view.devices.empty()) {
    results.push_back(Fail(vendor + ": none attached",
                           "plug the device in (lsusb lists it as " + IdText(ORVEX_VENDOR_ID, ORVEX_PRODUCT_ID) +
                               "), through a USB 2.0 port or hub that powers it"));
  } else {
    // Builds entries such as "0 04b4:1004 at 001/004", separated by commas, so that the user can
    // match an index to a physical device.
    std::string list;
    for (std::size_t index = 0; index < view.devices.size(); ++index) {
      const AttachedDevice& device = view.devices[index];
      list += (index ? ", " : "") + IntegerText(static_cast<std::int64_t>(index)) + " " +
              IdText(device.vendorId, device.productId) + " at " + device.busAddress;
    }
    results.push_back(Pass(vendor + ": " + IntegerText(static_cast<std::int64_t>(view.devices.size())) +
                           " attached (" + list + ")"));
  }
  for (std::size_t index = 0; index < view.devices.size(); ++index) {
    JudgeDevice(index, view.devices[index], view, results);
  }

  if (view.udevRules.empty()) {
    results.push_back(Fail("udev rule 60-orvex.rules: not installed, so only root may open the device",
                           RuleInstallFix(view)));
  } else {
    std::string where;
    for (const std::string& rule : view.udevRules) where += (where.empty() ? "" : ", ") + rule;
    results.push_back(Pass("udev rule: " + where));
  }
  // A second pass over the devices, so that the driver lines follow the udev rule and are not
  // mixed with the node and access lines.
  for (std::size_t index = 0; index < view.devices.size(); ++index) JudgeDriver(index, view.devices[index], results);

  // An empty text means success; otherwise it is the problem itself, ready to print.
  if (view.virtualStream.empty()) {
    results.push_back(Pass("virtual device: 8 channels stream, each near its input"));
  } else {
    results.push_back(Fail("virtual device: " + view.virtualStream,
                           "the library itself fails here: reinstall it, and report the line above"));
  }
  results.push_back(JudgeReaderPriority(view.readerPriority));
  results.push_back(JudgeClock(view.clock));
  return results;
}

// The tags are padded to six characters so that the findings line up. The failure case leaves the
// switch and shares the final return, which also gives the function a result on every path.
std::string CheckLine(const CheckResult& result) {
  switch (result.verdict) {
    case Verdict::kPass: return "ok    " + result.finding;
    case Verdict::kSkip: return "skip  " + result.finding;
    case Verdict::kNote: return "note  " + result.finding + "; fix: " + result.fix;
    case Verdict::kFail: break;
  }
  return "FAIL  " + result.finding + "; fix: " + result.fix;
}

int RunDoctor() {
  const std::vector<CheckResult> results = JudgeSystem(ProbeSystem());
  int noted = 0, failed = 0, skipped = 0;
  for (const CheckResult& result : results) {
    std::puts(CheckLine(result).c_str());
    noted += result.verdict == Verdict::kNote;
    failed += result.verdict == Verdict::kFail;
    skipped += result.verdict == Verdict::kSkip;
  }
  // Passes are what remains after the other three verdicts, so a new verdict would need its own
  // counter here or it would be counted as passed. With 12 results, 1 noted, 2 failed and 1
  // skipped, 8 passed.
  const int passed = static_cast<int>(results.size()) - noted - failed - skipped;
  std::printf("doctor: %d passed, %d noted, %d failed, %d skipped\n", passed, noted, failed, skipped);
  // Notes and skips leave the exit status at 0, so a script sees only real failures.
  return failed == 0 ? 0 : 1;
}

}  // namespace orvex::tool
