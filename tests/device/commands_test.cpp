// The configuration exports: the packets they send, what they store, and their failures.
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "reference_decoder.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using Packet = std::vector<std::uint8_t>;

// One export call and the complete packet it must put on the wire. The call text names the row in
// failure traces.
struct CommandCase {
  const char* call;
  std::function<std::int32_t()> send;
  Packet packet;
};

// The rows pin how arguments fold into bytes. A selector becomes a channel mask, so 7 gives 1 << 7
// = 0x80, and 255 stands for all eight channels, 0xFF. A trigger packs as first << 6 | second << 4
// | third, cut to one byte: 3, 3, 15 gives 0xC0 + 0x30 + 0x0F = 0xFF, while 4 << 6 = 0x100 falls
// off the top and leaves just the 1.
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
  // A fatal failure in here makes GoogleTest skip the test body, so each body can rely on index 0
  // being open.
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  }
  // Fetched anew on each call, so an expectation sees what the latest export left behind.
  static seam::Settings Stored() { return seam::SettingsOf(0); }
};

TEST_F(Commands, EachExportSendsItsPacket) {
  for (const CommandCase& command : kCommandCases) {
    SCOPED_TRACE(command.call);
    // Counted per row because opening the device and the earlier rows may already have filled the
    // log. Exactly one more packet is allowed, so an export that sent its command twice would fail
    // too.
    const std::size_t before = CommandPackets(0).size();
    EXPECT_EQ(command.send(), ORVEX_OK);
    const auto packets = CommandPackets(0);
    ASSERT_EQ(packets.size(), before + 1);
    EXPECT_EQ(packets.back(), command.packet);
  }
}

TEST_F(Commands, RangesAreStoredForTheSelectedChannels) {
  // Every channel gets 1 V first. The second call must then change channel 3 and leave the other
  // seven as they were.
  ASSERT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_OK);
  ASSERT_EQ(SetOrvexAiRange(0, 3, 0.01f), ORVEX_OK);
  for (int channel = 0; channel < kChannels; ++channel) {
    EXPECT_EQ(Stored().scales[channel].range, channel == 3 ? 0.01f : 1.0f) << channel;
  }
}

TEST_F(Commands, ClockSourceAndChannelMaskAreStored) {
  // 4,000,000,000 lies above the signed 32-bit maximum of 2,147,483,647, so a signed field on the
  // way would show up here.
  ASSERT_EQ(SetClockSource(0, 0, 4'000'000'000u), ORVEX_OK);
  EXPECT_EQ(Stored().referenceClockHz, 4'000'000'000u);
  ASSERT_EQ(SetClockSource(0, 256, 7), ORVEX_OK);
  EXPECT_EQ(Stored().referenceClockHz, kInternalClockHz);
  ASSERT_EQ(SetChanSel(0, 0x1FF), ORVEX_OK);
  // All nine bits are kept, although the packet for the same call carries just the low byte, 0xFF.
  EXPECT_EQ(Stored().channelMask, 0x1FF);
}

// With no reader running, a clear empties the rings and puts the decoder back to their start:
// what the decoder writes next is what GetAi reads next.
TEST_F(Commands, ClearDataFifoEmptiesTheRings) {
  ASSERT_EQ(SetChanSel(0, 0x80), ORVEX_OK);  // every record is a set
  // Plays records into the rings on the test's own thread, four bytes each, numbered upwards from
  // first. The reader lives only as long as the call, so none is left when the clear runs.
  auto feed = [](int first, int records) {
    seam::PlayedReader reader(0);
    std::vector<std::uint8_t> bytes(4 * static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) reference::PutRecord(&bytes[4 * static_cast<std::size_t>(i)], first + i);
    reader.Feed(bytes.data(), static_cast<int>(bytes.size()));
  };
  feed(0, 25);
  float taken[17];
  // GetAi answers the free room in sets: 25 were fed and 17 taken, so 8 still occupy the ring.
  ASSERT_EQ(GetAi(0, 17, 0x80, taken, 0), kRingLength - 8);

  EXPECT_EQ(ClearDataFifo(0), ORVEX_OK);
  // Asking for no sets reads the fill level alone, which is why a null buffer will do.
  EXPECT_EQ(GetAi(0, 0, 0x80, nullptr, 0), kRingLength) << "no set is left";
  EXPECT_EQ(GetAi(0, 1, 0x80, taken, 0), ORVEX_ERR_TIMEOUT);
  // Numbering restarts at 1000, far from the 0 to 24 fed earlier, so a stale record could not pass
  // for a new one.
  feed(1000, 3);
  ASSERT_EQ(GetAi(0, 3, 0x80, taken, 0), kRingLength);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i], reference::StepwiseVolts(1000 + i, ChannelScale{})) << i;
}

TEST_F(Commands, ClosedAndOutOfTableIndexesAnswerNotOpenAndSendNothing) {
  CloseDevice(0);
  // Taken after the close, so whatever closing itself sends is not counted against the calls
  // below.
  const std::size_t logged = CommandPackets(0).size();
  // Index 0 was just closed, 1 was not opened, and -1 and 128 lie on either side of the table.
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

// The command buffer holds 16 bytes: a packet that fits goes out whole, a longer one (or none at
// all) is refused with nothing sent, and says why.
TEST_F(Commands, APacketLongerThanTheCommandBufferIsRefused) {
  // Seventeen different values, 0x70 to 0x80, one more than fits. A shifted or shortened packet
  // would not compare equal.
  Packet bytes(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x70 + i);
  const std::size_t before = CommandPackets(0).size();

  EXPECT_TRUE(seam::SendCommandPacket(0, bytes.data(), 16));
  auto packets = CommandPackets(0);
  ASSERT_EQ(packets.size(), before + 1);
  EXPECT_EQ(packets.back(), Packet(bytes.begin(), bytes.begin() + 16));

  // The order matters: -1 comes last because the failure text checked after the loop is the one
  // from the latest refusal. The length 1000 is far beyond the 17 bytes supplied, so the refusal
  // has to come before the bytes are read.
  for (int length : {17, 1000, 0, -1}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(seam::SendCommandPacket(0, bytes.data(), length));
    EXPECT_EQ(CommandPackets(0).size(), before + 1) << "nothing is sent";
  }
  EXPECT_EQ(LastFailure(0), "a command packet of -1 bytes: 1 to 16 are sent");
  EXPECT_FALSE(seam::SendCommandPacket(1, bytes.data(), 2)) << "index 1 is not open";
}

TEST_F(Commands, AFailedSendAnswersTransferErrorAndKeepsWhatTheExportStoresFirst) {
  // Gives the range a known value while the device still answers, to tell a kept range from a
  // changed one below.
  ASSERT_EQ(SetOrvexAiRange(0, 255, 1.0f), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);

  EXPECT_EQ(SetOrvexAiRange(0, 255, 0.1f), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(LastFailure(0), "endpoint 0x02: the virtual device is unplugged");
  EXPECT_EQ(Stored().scales[0].range, 1.0f) << "a failed range command stores nothing";
  // Unlike the range, the clock and the channel mask are stored before the send, so the new values
  // stay although the call fails.
  EXPECT_EQ(SetClockSource(0, 0, 1000), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Stored().referenceClockHz, 1000u);
  EXPECT_EQ(SetChanSel(0, 0x0F), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(Stored().channelMask, 0x0F);
  // The unary plus turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the braced list needs a single one.
  for (auto send : {+[] { return SetInputSignal(0, 255, 3); }, +[] { return SetPfi(0, 1, 5); },
                    +[] { return SetTrig(0, 0, 1, 0); }, +[] { return ClearTrigger(0); },
                    +[] { return SetCaliSource(0, 0); }}) {
    EXPECT_EQ(send(), ORVEX_ERR_TRANSFER);
  }

  // Moves the rings away from their fresh state first, otherwise the last check would hold without
  // any clearing.
  seam::ArrangeRings(0, 3, kRingLength - 9, nullptr);
  EXPECT_EQ(ClearDataFifo(0), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(GetAi(0, 0, 0xFF, nullptr, 0), kRingLength) << "the rings are emptied even when the command fails";
}

}  // namespace
}  // namespace orvex::testing
