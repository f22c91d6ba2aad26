// orvex doctor's verdicts on views of systems made up for the purpose: which checks fail, in
// which order they come, and that every failure says what to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor.h"
#include "orvex.h"

namespace orvex::tool {
namespace {

// Views of a system are filled in by hand, judged by JudgeSystem and rendered by CheckLine, so the
// assertions here are about the printed text. HealthyView, with ReadyDevice as its one device, is
// the baseline on which no check fails. The tests take a fresh copy of it, change the fields under
// test, turn it into text with Lines and pick a single line with LineWith. Because the wording is
// matched literally, a changed message in the doctor has to be changed here too.
AttachedDevice ReadyDevice() {
  AttachedDevice device;
  device.vendorId = ORVEX_VENDOR_ID;
  device.productId = ORVEX_PRODUCT_ID;
  device.busAddress = "001/007";
  // The healthy run prints these values back: owner and group as root:plugdev, and octal 0660 as
  // crw-rw----.
  device.node = {"/dev/bus/usb/001/007", true, "root", "plugdev", 0660, true};
  // Set but empty means that no driver holds interface 0, which passes. Left unset it would mean
  // that the answer is unknown, and that check would be skipped instead.
  device.interfaceDriver = std::string();
  return device;
}

// Fields not set here, such as libusbStart and virtualStream, keep their defaults, which the
// checks must read as healthy. A new check that this view does not pass breaks the exact list in
// the first test, and if it reports FAIL, also the count of one failure per fault.
SystemView HealthyView() {
  SystemView view;
  view.libraryVersion = "0.2.0";
  view.libraryPath = "/usr/lib/x86_64-linux-gnu/libOrvex.so.0.2.0";
  view.libusbVersion = "1.0.26";
  view.usbfsPresent = true;
  view.devices = {ReadyDevice()};
  view.udevRules = {"/usr/lib/udev/rules.d/60-orvex.rules"};
  view.udevRuleSource = "/usr/lib/udev/rules.d/60-orvex.rules";
  // Looked at, running at priority 10, and not switched off by the user; the table of the reader
  // priority test shows what the other combinations give.
  view.readerPriority = {true, 10, false, 0};
  // Looked at, synchronised, estimated error 20 us, at most 300 us, and the daemons seen running.
  view.clock = {true, true, 20, 300, {"chronyd"}};
  return view;
}

// "ok", "FAIL" or "skip" and the line's text, per check.
std::vector<std::string> Lines(const SystemView& view) {
  std::vector<std::string> lines;
  // The order of JudgeSystem is kept, one line per result, so comparing the whole vector also
  // checks the order.
  for (const CheckResult& result : JudgeSystem(view)) lines.push_back(CheckLine(result));
  return lines;
}

// The line that contains `text`, or an empty string.
std::string LineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    // The first match wins and hides later ones, so a text shared by several lines, such as
    // "device 0", must be given with enough of its finding to be unique.
    if (line.find(text) != std::string::npos) return line;
  }
  // Line texts are not empty, so callers compare with "" to tell a line that is absent from one
  // that was found.
  return {};
}

TEST(Doctor, AHealthySystemPassesEveryCheckInTheOrderAUserMakesThem) {
  const std::vector<std::string> lines = Lines(HealthyView());
  const std::vector<std::string> expected = {
      "ok    library: libOrvex 0.2.0 from /usr/lib/x86_64-linux-gnu/libOrvex.so.0.2.0",
      "ok    libusb 1.0.26 starts",
      "ok    usbfs: /dev/bus/usb is there",
      "ok    devices of vendor 04b4: 1 attached (0 04b4:1004 at 001/007)",
      "ok    device 0 (001/007): /dev/bus/usb/001/007 root:plugdev crw-rw----",
      "ok    device 0 (001/007): 04b4:1004 opens",
      "ok    udev rule: /usr/lib/udev/rules.d/60-orvex.rules",
      "ok    device 0 (001/007): no kernel driver holds interface 0",
      "ok    virtual device: 8 channels stream, each near its input",
      "ok    real-time priority: a stream's reader runs SCHED_FIFO at priority 10",
      "ok    system clock: synchronised (chronyd running), estimated error 20 us, at most 300 us",
  };
  // The whole list is compared, so a check that is added, dropped, reworded or moved shows up
  // here.
  EXPECT_EQ(lines, expected);
}

TEST(Doctor, EachFaultFailsItsCheckWithAFix) {
  struct Case {
    const char* fault;
    // The lambdas capture nothing, so they convert to plain function pointers; each edits the view
    // it is handed.
    void (*make)(SystemView&);
    const char* failedLine;  // the start of the failed check's finding
    const char* fix;         // a piece of its fix
  };
  const Case cases[] = {
      {"no usbfs (a container)", [](SystemView& v) { v.usbfsPresent = false; v.devices.clear(); },
       "usbfs: /dev/bus/usb is missing", "/dev/bus/usb into the container"},
      {"libusb does not start", [](SystemView& v) { v.libusbStart = -99; v.libusbError = "LIBUSB_ERROR_OTHER"; v.devices.clear(); },
       "libusb 1.0.26 does not start (LIBUSB_ERROR_OTHER)", "no USB access"},
      {"nothing plugged in", [](SystemView& v) { v.devices.clear(); },
       "devices of vendor 04b4: none attached", "plug the device in"},
      {"node not this user's", [](SystemView& v) { v.devices[0].node.accessible = false; v.devices[0].openResult = ORVEX_ERR_WRONG_PRODUCT; },
       "device 0 (001/007): this user may not open /dev/bus/usb/001/007", "plugdev"},
      {"node missing", [](SystemView& v) { v.devices[0].node.exists = false; },
       "device 0 (001/007): no device node", "plug the device in again"},
      {"another product", [](SystemView& v) { v.devices[0].productId = 0x00F3; v.devices[0].openResult = ORVEX_ERR_WRONG_PRODUCT; },
       "device 0 (001/007): 04b4:00f3 is another product", "use the index of an Orvex device"},
      {"opens nowhere", [](SystemView& v) { v.devices[0].openResult = ORVEX_ERR_WRONG_PRODUCT; },
       "device 0 (001/007): this user may open the node, but OpenDevice answers -3", "fuser -v /dev/bus/usb/001/007"},
      {"opens nowhere, and the library says why",
       [](SystemView& v) {
         v.devices[0].openResult = ORVEX_ERR_WRONG_PRODUCT;
         // With a reason given, the finding carries it in brackets after the meaning of -3; the
         // case before has the same result without a reason.
         v.devices[0].openFailure = "libusb_claim_interface of interface 0: LIBUSB_ERROR_BUSY (-6)";
       },
       "device 0 (001/007): this user may open the node, but OpenDevice answers -3, "
       "not the expected product, or the device could not be opened (libusb_claim_interface of interface 0: "
       "LIBUSB_ERROR_BUSY (-6))",
       "fuser -v"},
      {"no udev rule", [](SystemView& v) { v.udevRules.clear(); },
       "udev rule 60-orvex.rules: not installed", "sudo install -m 644 /usr/lib/udev/rules.d/60-orvex.rules /etc/udev/rules.d/"},
      {"interface claimed by a program", [](SystemView& v) { v.devices[0].interfaceDriver = "usbfs"; },
       "device 0 (001/007): a program has claimed interface 0", "fuser -v"},
      {"virtual device broken", [](SystemView& v) { v.virtualStream = "GetAi: -7, time-out"; },
       "virtual device: GetAi: -7, time-out", "reinstall"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, so that faults do not add up from one row to the next.
    SystemView view = HealthyView();
    c.make(view);
    const std::vector<std::string> lines = Lines(view);
    // The verdict is padded to six characters, hence two spaces after FAIL and four after ok.
    // Including it here means a line with the right finding but another verdict is not accepted.
    const std::string failed = LineWith(lines, std::string("FAIL  ") + c.failedLine);
    EXPECT_NE(failed, "") << c.fault;
    EXPECT_NE(failed.find(std::string("; fix: ")), std::string::npos) << c.fault;
    EXPECT_NE(failed.find(c.fix), std::string::npos) << c.fault << ": " << failed;
    int failures = 0;
    // rfind at position 0 tests whether the line starts with FAIL, and the comparison adds 1 or 0.
    for (const std::string& line : lines) failures += line.rfind("FAIL", 0) == 0;
    // One cause must give one failure. Without usbfs, for example, the search for devices is
    // reported as skip, and a node this user may not open does not fail a second time because
    // OpenDevice failed as well.
    EXPECT_EQ(failures, 1) << c.fault;
  }
}

TEST(Doctor, WhatCannotBeLookedAtIsSkippedNotPassed) {
  SystemView view = HealthyView();
  view.usbfsPresent = false;
  view.devices.clear();
  EXPECT_NE(LineWith(Lines(view), "skip  devices of vendor 04b4: not looked for, without usbfs"), "");

  view = HealthyView();
  // No answer at all, unlike the empty string of ReadyDevice, which says that no driver is there.
  view.devices[0].interfaceDriver.reset();
  const std::vector<std::string> lines = Lines(view);
  EXPECT_NE(LineWith(lines, "skip  device 0 (001/007): the system does not say"), "");
  EXPECT_EQ(LineWith(lines, "FAIL"), "");

  view = HealthyView();
  // A kernel driver passes because opening detaches it. The name "usbfs" in the same field is the
  // exception: it stands for a program's claim and fails in the table above.
  view.devices[0].interfaceDriver = "some_driver";
  EXPECT_NE(LineWith(Lines(view), "ok    device 0 (001/007): the kernel driver some_driver holds interface 0; opening detaches it"), "");
}

// Normal priority is no failure (the queued requests carry the stream), but unless the user
// chose it the doctor says how to allow real-time.
TEST(Doctor, TheReaderPriorityPassesOrNotesHowToAllowRealTime) {
  struct Case {
    ReaderPriorityView seen;
    const char* line;  // the start of the line
    const char* fix;   // a piece of the fix, or null for none
  };
  const Case cases[] = {
      {{true, 5, false, 5}, "ok    real-time priority: a stream's reader runs SCHED_FIFO at priority 5", nullptr},
      {{true, 0, true, 0}, "ok    real-time priority: off (ORVEX_REALTIME=0)", nullptr},
      {{true, 0, false, 0}, "note  real-time priority: a stream's reader runs at normal priority: this user may not",
       "rtprio 10` in /etc/security/limits.d/"},
      {{true, 0, false, 20}, "note  real-time priority: a stream's reader runs at normal priority: the system refused",
       "cpu.rt_runtime_us"},
      {{false, 0, false, 0}, "skip  real-time priority: not looked at", nullptr},
  };
  for (const Case& c : cases) {
    SystemView view = HealthyView();
    // Only the priority differs from the healthy view, so a FAIL anywhere in the lines would come
    // from it.
    view.readerPriority = c.seen;
    const std::vector<std::string> lines = Lines(view);
    const std::string line = LineWith(lines, "real-time priority");
    // A match at position 0 means the line begins with the expected text, whatever follows. A
    // missing line is empty and fails here too.
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    // Checked both ways: a line without an expected fix must not offer one.
    EXPECT_EQ(line.find("; fix: ") != std::string::npos, c.fix != nullptr) << line;
    if (c.fix != nullptr) {
      EXPECT_NE(line.find(c.fix), std::string::npos) << line;
    }
    // Neither a note nor a skip may count as a failure.
    EXPECT_EQ(LineWith(lines, "FAIL"), "");
  }
}

// Two hosts' stamps agree as well as their clocks: the doctor says how this one stands, and how
// to bring it below a millisecond when it is not there.
TEST(Doctor, TheClockPassesWhenSynchronisedWithinAMillisecondAndSaysHowOtherwise) {
  struct Case {
    ClockView seen;
    const char* line;
    const char* fix;  // a piece of the fix, or null for none
  };
  // In the first row both errors are below 1000 us and the clock passes. In the second both are
  // above, so it gets a note although it is synchronised.
  const Case cases[] = {
      {{true, true, 20, 300, {"chronyd"}}, "ok    system clock: synchronised (chronyd running), estimated error 20 us", nullptr},
      {{true, true, 2000, 16000, {"systemd-timesyn"}}, "note  system clock: synchronised (systemd-timesyn running), estimated error 2000 us, at most 16000 us: two hosts' stamps may differ", "chrony"},
      {{true, false, 0, 16000000, {}}, "note  system clock: not synchronised: stamps of this host and another", "linuxptp"},
      {{false, false, 0, 0, {}}, "skip  system clock: not looked at", nullptr},
  };
  for (const Case& c : cases) {
    SystemView view = HealthyView();
    view.clock = c.seen;
    const std::vector<std::string> lines = Lines(view);
    const std::string line = LineWith(lines, "system clock");
    // Only the start is compared: the first row's text stops before ", at most 300 us".
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    EXPECT_EQ(line.find("; fix: ") != std::string::npos, c.fix != nullptr) << line;
    if (c.fix != nullptr) {
      EXPECT_NE(line.find(c.fix), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace orvex::tool
