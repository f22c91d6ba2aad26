// The simulation exports and how the virtual bus meets the library's opening rules.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace orvex::testing {
namespace {

// Drives the exported calls that set up and inspect simulated devices, on a bus that starts with
// two of them. Commands go through the ordinary device calls by index, while the simulation calls
// address a device by its number, and the tests check where the two meet. Results are read back
// from the per-device command log and dropped-set count.
class SimExports : public SimDevices {
 protected:
  SimExports() : SimDevices(2) {}
};

TEST_F(SimExports, TheDeviceSourceChangesOnlyWhileNoIndexIsOpen) {
  EXPECT_EQ(FindUSBDAQ(), 2);
  // 16 is accepted below, so -1 and 17 lie just outside the range.
  for (int bad : {-1, 17}) EXPECT_EQ(UseSimulatedDevices(bad), ORVEX_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(OpenDevice(1), ORVEX_OK);
  EXPECT_EQ(UseSimulatedDevices(3), ORVEX_ERR_BUSY);
  EXPECT_EQ(UseSimulatedDevices(0), ORVEX_ERR_BUSY);
  EXPECT_EQ(FindUSBDAQ(), 2);
  CloseDevice(1);
  EXPECT_EQ(UseSimulatedDevices(16), ORVEX_OK);
  EXPECT_EQ(FindUSBDAQ(), 16);
}

TEST_F(SimExports, AttachedAndUnpluggedDevicesKeepTheirNumbers) {
  EXPECT_EQ(AttachSimDevice(0x04B4, 0x1005), 2);
  EXPECT_EQ(AttachSimDevice(0x04B4, 0x1004), 3);
  // 0x10000 is one past what 16 bits hold. The refused call adds no device, so the count below is
  // 4.
  EXPECT_EQ(AttachSimDevice(0x10000, 0x1004), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(FindUSBDAQ(), 4);
  EXPECT_EQ(OpenDevice(2), ORVEX_ERR_WRONG_PRODUCT);  // another product

  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  EXPECT_EQ(FindUSBDAQ(), 3);
  // Index 0 is now device 1 and index 2 device 3: the command lands on that device's log.
  ASSERT_EQ(OpenDevice(2), ORVEX_OK);
  ASSERT_EQ(SetChanSel(2, 0x0F), ORVEX_OK);
  const std::vector<std::uint8_t> mask = {0x07, 0x0F};
  EXPECT_EQ(CommandPackets(3).back(), mask);
  EXPECT_TRUE(CommandPackets(1).empty());
}

// The index opened before the unplugging still takes the call, and the failure shows up as a
// transfer error.
TEST_F(SimExports, ACommandToAnUnpluggedDeviceFails) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  EXPECT_EQ(SetChanSel(0, 0xFF), ORVEX_ERR_TRANSFER);
}

TEST_F(SimExports, BadDeviceNumbersChannelsAndBuffersAreRefused) {
  for (int device : {-1, 2, 1000}) {
    EXPECT_EQ(UnplugSimDevice(device), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimSignal(device, 0, 1.0, 0.0, 0.0, 0.0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimFrontEnd(device, 0, 1.0, 0.0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimCalReference(device, 1.0f, 1.0f, 1.0f), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimPacing(device, 1), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimCounting(device, 1), ORVEX_ERR_INVALID_ARGUMENT);
    // A null buffer with capacity 0 is a valid length query on a present device, so this error
    // comes from the device number alone.
    EXPECT_EQ(GetSimCommandLog(device, nullptr, 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetSimDroppedSets(device), ORVEX_ERR_INVALID_ARGUMENT);
  }
  for (int channel : {-1, 8}) {
    EXPECT_EQ(SetSimSignal(0, channel, 1.0, 0.0, 0.0, 0.0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimFrontEnd(0, channel, 1.0, 0.0), ORVEX_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(GetSimCommandLog(0, nullptr, 4), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetSimDroppedSets(0), 0);
}

TEST_F(SimExports, AFifoNobodyReadsDropsSetsUntilTheNextStart) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);  // 100 kS/s of 32-byte sets into a 16 KB FIFO
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int dropped = GetSimDroppedSets(0);
  // The FIFO holds 16,384 / 32 = 512 sets, about 5 ms. Some 3,000 sets come in 30 ms, so about
  // 2,500 are dropped, and 1000 leaves a wide margin.
  EXPECT_GT(dropped, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(GetSimDroppedSets(0), dropped);
  ASSERT_EQ(ClearTrigger(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  EXPECT_LT(GetSimDroppedSets(0), dropped);  // counted afresh from the new start
}

TEST_F(SimExports, TheCommandLogCopiesAtMostTheCapacityAndReportsItsLength) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(SetChanSel(0, 0x03), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  const int total = GetSimCommandLog(0, nullptr, 0);
  // The four spare bytes keep the 0xAA fill, so a copy that runs past the log's end shows.
  std::vector<unsigned char> log(static_cast<std::size_t>(total) + 4, 0xAA);
  EXPECT_EQ(GetSimCommandLog(0, log.data(), 4), total);
  EXPECT_EQ(log[4], 0xAA);  // nothing past the capacity
  EXPECT_EQ(GetSimCommandLog(0, log.data(), static_cast<int>(log.size())), total);
  // Each log entry is a length byte followed by the packet: here the channel mask 0x03, then the
  // start command, six bytes in all.
  const std::vector<unsigned char> tail = {2, 0x07, 0x03, 2, 0x05, 0x11};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), log.begin() + total - 6));
  EXPECT_EQ(log[static_cast<std::size_t>(total)], 0xAA);
}

}  // namespace
}  // namespace orvex::testing
