// Counting, opening and closing devices through the exports, against virtual devices.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

// Closed, and without a device.
bool Closed(int index) { return !seam::StateOf(index).open && seam::StateOf(index).device == nullptr; }

// Two devices let a test see a call that reaches the wrong one, which a single device would hide.
class TwoDevices : public SimDevices {
 protected:
  TwoDevices() : SimDevices(2) {}
};

TEST(NoDevices, CountIsZeroAndOpenAnswersNoDevice) {
  // Must come before the switch of device source, which is refused as busy while an index is open.
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);  // the USB bus: no usbfs in the test machines
  if (FindUSBDAQ() != 0) GTEST_SKIP() << "a real device is attached";
  EXPECT_EQ(OpenDevice(0), ORVEX_ERR_NO_DEVICE);
  EXPECT_TRUE(Closed(0));
}

TEST_F(TwoDevices, IndexesAreCheckedAgainstTheCountAndTheTable) {
  EXPECT_EQ(FindUSBDAQ(), 2);
  // 2 is the first index past the count, 127 the last in the table and 128 the first beyond it.
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
  // list needs one element type.
  for (int index : {2, 127, 128, -1, -2147483647 - 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(OpenDevice(index), ORVEX_ERR_INDEX);
    CloseDevice(index);  // does nothing, and must not crash
  }
  EXPECT_FALSE(seam::AnyIndexOpen());
}

TEST_F(TwoDevices, IndexOneOpensTheSecondDevice) {
  ASSERT_EQ(OpenDevice(1), ORVEX_OK);
  // Noted after the open, so only the mask command can change it. Index 0 is never opened here,
  // yet its device's log can still be read.
  const std::size_t before0 = CommandPackets(0).size();
  ASSERT_EQ(SetChanSel(1, 0x42), ORVEX_OK);
  EXPECT_EQ(CommandPackets(0).size(), before0);
  EXPECT_EQ(CommandPackets(1).back(), (std::vector<std::uint8_t>{0x07, 0x42}));
}

// After an unplug renumbers the bus, index 0 names the device index 1 holds: opening it there
// is refused before anything reaches that device, and index 1 keeps it. Once index 1 lets go,
// index 0 opens it.
TEST_F(TwoDevices, AnOpenIndexHoldsItsDeviceWhenAnUnplugRenumbersTheBus) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(OpenDevice(1), ORVEX_OK);
  ASSERT_EQ(SetChanSel(1, 0xFF), ORVEX_OK);
  // Index 1 is streaming and triggered when the bus changes, so an open that got as far as
  // touching its device would disturb a running acquisition.
  ASSERT_EQ(StartRead(1), ORVEX_OK);
  ASSERT_EQ(SetTrig(1, 0, 1, 1), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  // Index 0 has to let go of its lost device first. The open below then starts from a closed index
  // and looks at the renumbered bus.
  CloseDevice(0);
  ASSERT_EQ(FindUSBDAQ(), 1);

  // The simulator's own numbers do not shift with an unplug: 1 still means the second device,
  // although the exports now find it at index 0.
  const std::size_t sentBefore = CommandPackets(1).size();
  EXPECT_EQ(OpenDevice(0), ORVEX_ERR_WRONG_PRODUCT);
  EXPECT_EQ(LastFailure(0), "the device is held by open index 1");
  EXPECT_EQ(CommandPackets(1).size(), sentBefore);
  EXPECT_FALSE(seam::StateOf(0).open);
  EXPECT_EQ(SetChanSel(0, 0x11), ORVEX_ERR_NOT_OPEN);

  // Eight channels times 1000 sets, the full size the call below may write.
  std::vector<float> data(8 * 1000);
  EXPECT_GE(GetAi(1, 1000, 0xFF, data.data(), 5000), 0);  // index 1 streams on
  EXPECT_GE(GetSimDroppedSets(1), 0);
  EXPECT_EQ(StopRead(1), ORVEX_OK);
  ASSERT_EQ(SetChanSel(1, 0x42), ORVEX_OK);
  EXPECT_EQ(CommandPackets(1).back(), (std::vector<std::uint8_t>{0x07, 0x42}));

  CloseDevice(1);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(SetChanSel(0, 0x11), ORVEX_OK);
  // Sent through index 0, found in the log of simulated device 1: the same device under its new
  // index.
  EXPECT_EQ(CommandPackets(1).back(), (std::vector<std::uint8_t>{0x07, 0x11}));
}

TEST_F(SimDevices, OpeningSetsTheChannelDefaultsAndReadsTheReferences) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  const seam::Settings settings = seam::SettingsOf(0);
  for (int channel = 0; channel < kChannels; ++channel) {
    EXPECT_EQ(settings.scales[channel].range, 10.0f);
    EXPECT_EQ(settings.scales[channel].gain, 1.0f);
    EXPECT_EQ(settings.scales[channel].offset, 0.0f);
  }
  EXPECT_EQ(settings.sampleRate, 100000.0);
  EXPECT_EQ(settings.packetsPerTransfer, 4);
  // These come from the device and are not fixed defaults, as the next test shows by changing them
  // between two opens.
  EXPECT_EQ(settings.calReference, (std::array<float, 3>{9.9700f, 0.99700f, 0.099700f}));
}

TEST_F(SimDevices, ASecondOpenRestoresDefaultsButKeepsMaskAndClock) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  // Kept only to compare addresses, to show that the second open reuses the same object.
  const void* first = seam::StateOf(0).device;
  ASSERT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_OK);
  ASSERT_EQ(SetClockSource(0, 0, 12'288'000), ORVEX_OK);
  ASSERT_EQ(SetChanSel(0, 0x1FF), ORVEX_OK);
  seam::SetChannelScale(0, 2, {1.0f, 1.5f, -0.25f});  // as a calibration leaves it
  double achieved = 0.0;
  ASSERT_EQ(SetSampleRate(0, 1234.0, &achieved), ORVEX_OK);
  // The rate stored is the one the clock can reach, which may differ from the 1234.0 asked for.
  ASSERT_EQ(seam::SettingsOf(0).sampleRate, achieved);
  // Changes the references inside the device. Only an open that reads them again can return the
  // new values.
  ASSERT_EQ(SetSimCalReference(0, 9.5f, 0.95f, 0.095f), ORVEX_OK);

  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  EXPECT_EQ(seam::StateOf(0).device, first) << "a second open must not allocate";
  const seam::Settings settings = seam::SettingsOf(0);
  // Channel 2 had its range, gain and offset all moved off their defaults, so each of the three
  // checks can fail on its own.
  EXPECT_EQ(settings.scales[2].range, 10.0f);
  EXPECT_EQ(settings.scales[2].gain, 1.0f);
  EXPECT_EQ(settings.scales[2].offset, 0.0f);
  EXPECT_EQ(settings.sampleRate, 100000.0);
  EXPECT_EQ(settings.calReference, (std::array<float, 3>{9.5f, 0.95f, 0.095f}));
  EXPECT_EQ(settings.channelMask, 0x1FF);
  EXPECT_EQ(settings.referenceClockHz, 12'288'000u);
}

TEST_F(SimDevices, WrongProductsAreRefusedAndLeaveTheIndexClosed) {
  // Each wrong device differs from 04b4:1004 in one half only, so both the vendor and the product
  // must be compared.
  const int wrongProduct = AttachSimDevice(0x04B4, 0x1005);
  const int wrongVendor = AttachSimDevice(0x1234, 0x1004);
  ASSERT_EQ(wrongProduct, 1);
  ASSERT_EQ(wrongVendor, 2);
  EXPECT_EQ(FindUSBDAQ(), 3);
  for (int index : {1, 2}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(OpenDevice(index), ORVEX_ERR_WRONG_PRODUCT);
    EXPECT_TRUE(Closed(index));
    EXPECT_EQ(OpenDevice(index), ORVEX_ERR_WRONG_PRODUCT) << "a later open starts from scratch";
    EXPECT_EQ(SetChanSel(index, 1), ORVEX_ERR_NOT_OPEN);
  }
  EXPECT_EQ(OpenDevice(0), ORVEX_OK);
}

// Why an open failed stays with the index, in the words of whoever found out, until an open
// succeeds.
TEST_F(SimDevices, AFailedOpenSaysWhy) {
  ASSERT_EQ(AttachSimDevice(0x04B4, 0x1005), 1);
  EXPECT_EQ(OpenDevice(1), ORVEX_ERR_WRONG_PRODUCT);
  EXPECT_EQ(LastFailure(1), "device 04b4:1005 is not the expected product 04b4:1004");
  EXPECT_EQ(OpenDevice(7), ORVEX_ERR_INDEX);
  EXPECT_EQ(LastFailure(7), "index 7 is not below the 2 device(s) attached");
  // The device source can only be switched with every index closed.
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);
  ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  // With nothing attached the answer is no device, even though index 0 is not below the count of 0
  // either.
  EXPECT_EQ(OpenDevice(0), ORVEX_ERR_NO_DEVICE);
  EXPECT_EQ(LastFailure(0), "no device attached");
  EXPECT_EQ(LastFailure(5), "") << "an index that never failed";
  ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  EXPECT_EQ(LastFailure(0), "") << "a successful open starts afresh";
}

// GetOrvexLastFailure copies as snprintf does and refuses what it cannot serve.
TEST_F(SimDevices, TheLastFailureIsCopiedAsSnprintfCopies) {
  ASSERT_EQ(OpenDevice(3), ORVEX_ERR_INDEX);
  const std::string text = "index 3 is not below the 1 device(s) attached";
  // 45 characters, without the terminator. Each call for index 3 returns this full length however
  // little was copied.
  const auto length = static_cast<std::int32_t>(text.size());
  char buffer[64];
  // A known filler makes an unwanted write visible.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetOrvexLastFailure(3, nullptr, 0), length);
  EXPECT_EQ(GetOrvexLastFailure(3, buffer, 0), length);
  EXPECT_EQ(buffer[0], 'x') << "nothing is written for a size of 0";
  // Six bytes hold "index" and the terminator, while the result still tells the caller how much
  // room the whole text needs.
  EXPECT_EQ(GetOrvexLastFailure(3, buffer, 6), length);
  EXPECT_STREQ(buffer, "index");
  EXPECT_EQ(GetOrvexLastFailure(3, buffer, sizeof buffer), length);
  EXPECT_EQ(std::string(buffer), text);
  // An index without a failure gives length 0 and still terminates the buffer, so the earlier text
  // does not linger.
  EXPECT_EQ(GetOrvexLastFailure(4, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  for (std::int32_t index : {-1, 128, 1000}) EXPECT_EQ(GetOrvexLastFailure(index, buffer, sizeof buffer), ORVEX_ERR_NOT_OPEN);
  // A null buffer is accepted only together with a size of 0, as in the first call above.
  EXPECT_EQ(GetOrvexLastFailure(3, nullptr, 8), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetOrvexLastFailure(3, buffer, -1), ORVEX_ERR_INVALID_ARGUMENT);
}

TEST_F(SimDevices, ClosingTwiceAndClosingANeverOpenedIndexDoNothing) {
  CloseDevice(5);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  CloseDevice(0);
  CloseDevice(0);
  EXPECT_TRUE(Closed(0));
  EXPECT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(OpenDevice(0), ORVEX_OK) << "a closed index opens again";
}

TEST_F(SimDevices, TheDeviceSourceCannotChangeWhileAnIndexIsOpen) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  EXPECT_EQ(UseSimulatedDevices(2), ORVEX_ERR_BUSY);
  EXPECT_EQ(UseSimulatedDevices(0), ORVEX_ERR_BUSY);
  // Both refused switches left the source alone: the count is neither 2 nor 0.
  EXPECT_EQ(FindUSBDAQ(), 1);
}

// --- Out of memory: a child process under a small address-space limit -------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
// A constant instead of an #if around the test keeps the test compiling in every build and skips
// it at run time.
constexpr bool kSanitized = false;
#endif

// Global because the handler takes no arguments. After the fork the child counts in its own copy.
int outOfMemoryReports = 0;
void CountOutOfMemoryReport() { ++outOfMemoryReports; }

// Limits the address space to what the process uses now plus `headroom` bytes.
bool LimitAddressSpace(std::size_t headroom) {
  // The first field of statm is the total program size in pages.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  // With 4096-byte pages, 10,000 pages and 16 MiB of headroom give 40,960,000 + 16,777,216 =
  // 57,737,216 bytes.
  const rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  const rlimit bounds{limit, limit};
  return setrlimit(RLIMIT_AS, &bounds) == 0;
}

// In the child: exit code 0 when OpenDevice answered -6 with exactly one report each time, the
// default report being the documented text on standard error (sent into `stderrPipe`).
[[noreturn]] void OpenUnderMemoryLimit(int stderrPipe) {
  // From here on anything written to standard error reaches the parent. Each later step leaves
  // with its own exit code, so the status names the step that failed. _exit is used so that the
  // child does not run the exit handlers it inherited from the test program.
  dup2(stderrPipe, STDERR_FILENO);
  if (!LimitAddressSpace(16u << 20)) _exit(10);
  seam::SetOutOfMemoryHandler(&CountOutOfMemoryReport);
  if (OpenDevice(0) != ORVEX_ERR_NO_MEMORY) _exit(11);
  if (outOfMemoryReports != 1) _exit(12);
  if (!Closed(0)) _exit(13);
  // A null handler brings back the default report. The first open was only counted, so the pipe
  // should hold exactly one message, from the second.
  seam::SetOutOfMemoryHandler(nullptr);
  if (OpenDevice(0) != ORVEX_ERR_NO_MEMORY) _exit(14);
  std::fflush(stderr);
  _exit(0);
}

TEST_F(SimDevices, AnAllocationFailureReportsOnceAndAnswersNoMemory) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve the address space themselves";
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    OpenUnderMemoryLimit(pipeEnds[1]);
  }
  // The parent's copy of the write end must go, or the read loop would never see end of file and
  // would hang.
  close(pipeEnds[1]);
  std::string written;
  char chunk[256];
  // Reads to the end before waiting, so the child cannot block on a full pipe while the parent
  // waits for it.
  for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(got));
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit. A child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(written, "ERROR: Memory is not enough.\n");
  // Here, with memory to spare, the same index opens.
  EXPECT_EQ(OpenDevice(0), ORVEX_OK);
}

}  // namespace
}  // namespace orvex::testing
