// The configuration exports: the packets they send, what they store, and their failures.
#include <cmath>
#include <functional>
#include <limits>

#include "device_table.h"
#include "sim_fixture.h"

namespace orvex::testing {
namespace {

using Packet = std::vector<std::uint8_t>;

struct CommandCase {
  const char* call;
  std::function<std::int32_t()> send;
  Packet packet;
};

const CommandCase kCommandCases[] = {
    {"range sel 0, 10 V", [] { return SetOrvexAiRange(0, 0, 10.0f); }, {0x01, 0x01, 0x00}},
    {"range sel 7, 0.1 V", [] { return SetOrvexAiRange(0, 7, 0.1f); }, {0x01, 0x80, 0x01}},
    {"range all, 1 V", [] { return SetOrvexAiRange(0, 255, 1.0f); }, {0x01, 0xFF, 0x02}},
    {"range sel 3, 0.01 V", [] { return SetOrvexAiRange(0, 3, 0.01f); }, {0x01, 0x08, 0x03}},
    {"input all, ground", [] { return SetInputSignal(0, 255, 3); }, {0x02, 0xFF, 0x03}},
    {"input sel 2, low byte", [] { return SetInputSignal(0, 2, 0x102); }, {0x02, 0x04, 0x02}},
    {"clock internal", [] { return SetClockSource(0, 1, 123); }, {0x03, 0x01}},
    {"clock external", [] { return SetClockSource(0, 0, 10'000'000); }, {0x03, 0x00}},
    {"clock 256", [] { return SetClockSource(0, 256, 5); }, {0x03, 0x00}},
    {"pfi 1, 5", [] { return SetPfi(0, 1, 5); }, {0x04, 0x45}},
    {"pfi 0, 64 carries", [] { return SetPfi(0, 0, 64); }, {0x04, 0x40}},
    {"trig 0, 1, 0", [] { return SetTrig(0, 0, 1, 0); }, {0x05, 0x10}},
    {"trig 0, 1, 1", [] { return SetTrig(0, 0, 1, 1); }, {0x05, 0x11}},
    {"trig 3, 3, 15", [] { return SetTrig(0, 3, 3, 15); }, {0x05, 0xFF}},
    {"trig -1, 0, 0 wraps", [] { return SetTrig(0, -1, 0, 0); }, {0x05, 0xC0}},
    {"trig beyond bit 7 is lost", [] { return SetTrig(0, 4, 0, 1); }, {0x05, 0x01}},
    {"clear trigger", [] { return ClearTrigger(0); }, {0x06, 0x01}},
    {"channels 0x1FF", [] { return SetChanSel(0, 0x1FF); }, {0x07, 0xFF}},
    {"calibration source 5", [] { return SetCaliSource(0, 5); }, {0x0A, 0x05}},
    {"clear fifo", [] { return ClearDataFifo(0); }, {0x08, 0x01}},
};

class Commands : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  }
  DeviceRecord& Record() { return *OpenSlotAt(0)->record; }
};

TEST_F(Commands, EachExportSendsItsPacket) {
  for (const CommandCase& command : kCommandCases) {
    SCOPED_TRACE(command.call);
    const std::size_t before = CommandPackets(0).size();
    EXPECT_EQ(command.send(), ORVEX_OK);
    const auto packets = CommandPackets(0);
    ASSERT_EQ(packets.size(), before + 1);
    EXPECT_EQ(packets.back(), command.packet);
  }
}

TEST_F(Commands, RangesAreStoredForTheSelectedChannels) {
  ASSERT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_OK);
  ASSERT_EQ(SetOrvexAiRange(0, 3, 0.01f), ORVEX_OK);
  for (int channel = 0; channel < kChannels; ++channel) {
    EXPECT_EQ(Record().range[channel].load(), channel == 3 ? 0.01f : 1.0f) << channel;
  }
}

TEST_F(Commands, ClockSourceAndChannelMaskAreStored) {
  ASSERT_EQ(SetClockSource(0, 0, 4'000'000'000u), ORVEX_OK);
  EXPECT_EQ(Record().referenceClockHz, 4'000'000'000u);
  ASSERT_EQ(SetClockSource(0, 256, 7), ORVEX_OK);
  EXPECT_EQ(Record().referenceClockHz, kInternalClockHz);
  ASSERT_EQ(SetChanSel(0, 0x1FF), ORVEX_OK);
  EXPECT_EQ(Record().channelMask.load(), 0x1FF);
}

TEST_F(Commands, ClearDataFifoEmptiesTheRings) {
  DeviceSlot& slot = *OpenSlotAt(0);
  Record().readPos = 17;
  slot.writePos = 23;
  slot.slotIndex = 5;
  Record().freeCount.store(12);
  EXPECT_EQ(ClearDataFifo(0), ORVEX_OK);
  EXPECT_EQ(Record().readPos, 0);
  EXPECT_EQ(slot.writePos, 0);
  EXPECT_EQ(slot.slotIndex, 0);
  EXPECT_EQ(Record().freeCount.load(), kRingLength);
}

TEST_F(Commands, ClosedAndOutOfTableIndexesAnswerNotOpenAndSendNothing) {
  CloseDevice(0);
  const std::size_t logged = CommandPackets(0).size();
  for (int index : {0, 1, -1, 128}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(SetOrvexAiRange(index, 255, 1.0f), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetInputSignal(index, 255, 3), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetClockSource(index, 1, 0), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetPfi(index, 1, 5), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetTrig(index, 0, 1, 0), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(ClearTrigger(index), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetChanSel(index, 1), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(SetCaliSource(index, 0), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(ClearDataFifo(index), ORVEX_ERR_NOT_OPEN);
  }
  EXPECT_EQ(CommandPackets(0).size(), logged);
}

TEST_F(Commands, AFailedSendAnswersTransferErrorAndKeepsWhatTheExportStoresFirst) {
  ASSERT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);

  EXPECT_EQ(SetOrvexAiRange(0, 255, 0.1f), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Record().range[0].load(), 1.0f) << "a failed range command stores nothing";
  EXPECT_EQ(SetClockSource(0, 0, 1000), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Record().referenceClockHz, 1000u);
  EXPECT_EQ(SetChanSel(0, 0x0F), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Record().channelMask.load(), 0x0F);
  for (auto send : {+[] { return SetInputSignal(0, 255, 3); }, +[] { return SetPfi(0, 1, 5); },
                    +[] { return SetTrig(0, 0, 1, 0); }, +[] { return ClearTrigger(0); },
                    +[] { return SetCaliSource(0, 0); }}) {
    EXPECT_EQ(send(), ORVEX_ERR_TRANSFER);
  }

  Record().readPos = 3;
  Record().freeCount.store(9);
  EXPECT_EQ(ClearDataFifo(0), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Record().readPos, 0) << "the rings are emptied even when the command fails";
  EXPECT_EQ(Record().freeCount.load(), kRingLength);
}

}  // namespace
}  // namespace orvex::testing
