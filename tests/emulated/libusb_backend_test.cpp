// The libusb backend through the real libusb, against devices that umockdev emulates and the
// firmware model serves. The device source stays on the USB bus throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_bus.h"
#include "orvex.h"
#include "sim_fixture.h"
#include "testing/seam.h"
#include "usb/device_source.h"
#include "watchdog.h"

namespace orvex::emulated {
namespace {

using Packet = std::vector<std::uint8_t>;

constexpr int kTransferBytes = 2048;
constexpr int kRecordBytes = 4;

// The emulated device node is a regular file, which libusb finds always ready: the reader reaps
// in a tight loop, each reap answered within a millisecond under the lock umockdev takes around
// every ioctl of the process. A real-time reader would hold that lock and its core against the
// test's own threads (minutes on a loaded machine): here it runs at normal priority, set before
// any thread starts.
const bool kReaderAtNormalPriority = setenv("ORVEX_REALTIME", "0", 1) == 0;

std::vector<Packet> PacketsOf(const std::vector<std::uint8_t>& log) { return testing::PacketsOfLog(log); }

// The enumeration number of the bus device with this product, or -1.
int NumberOfProduct(std::uint16_t productId) {
  auto device = usb::MakeLibusbDevice();
  const int count = device->CountDevices();
  for (int n = 0; n < count; ++n) {
    if (device->Open(static_cast<std::uint8_t>(n)) && device->ProductId() == productId) return n;
  }
  return -1;
}

bool SendOn(usb::UsbDevice& device, Packet packet) {
  int length = static_cast<int>(packet.size());
  return device.EndpointAt(0x02)->Transfer(packet.data(), length) && length == static_cast<int>(packet.size());
}

// Counting mode: every value is its set's number in volts on the 10 V range.
std::int64_t SetNumberOf(float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); }

class EmulatedUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatedBus::Instance();
    testing::CloseAllIndexes();
    Daq().PowerCycle();
    daqIndex_ = NumberOfProduct(kProductId);
    ASSERT_GE(daqIndex_, 0);
  }
  void TearDown() override { testing::CloseAllIndexes(); }

  static EmulatedDevice& Daq() { return EmulatedBus::Instance().Daq(); }

  static bool AwaitQueuedReads(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Daq().QueuedReads() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int daqIndex_ = -1;
};

TEST_F(EmulatedUsb, CountsTheVendorsDevicesAndOpensOnlyTheProduct) {
  EXPECT_EQ(FindUSBDAQ(), 2);  // the device of another vendor is not counted
  const int otherIndex = NumberOfProduct(EmulatedBus::kOtherProductId);
  ASSERT_EQ(otherIndex, 1 - daqIndex_);

  EXPECT_EQ(OpenDevice(otherIndex), ORVEX_ERR_WRONG_PRODUCT);
  EXPECT_FALSE(seam::StateOf(otherIndex).open);
  EXPECT_EQ(OpenDevice(2), ORVEX_ERR_INDEX);
  EXPECT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
  EXPECT_TRUE(seam::StateOf(daqIndex_).open);
}

// An open index whose device was pulled out leaves the count at once, as a virtual device does,
// also where the system passes on no hotplug events: OpenDevice answers by the new count (-2
// beyond it) instead of reopening a device that is gone, and a device plugged in again opens.
TEST_F(EmulatedUsb, AnUnpluggedDeviceLeavesTheCount) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "remove event" : "no hotplug events");
    ASSERT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
    EmulatedBus::Instance().UnplugDaq(announced);
    EXPECT_EQ(FindUSBDAQ(), 1);
    EXPECT_EQ(OpenDevice(1), ORVEX_ERR_INDEX);
    CloseDevice(daqIndex_);
    EmulatedBus::Instance().ReplugDaq();
    EXPECT_EQ(FindUSBDAQ(), 2);
    daqIndex_ = NumberOfProduct(kProductId);
    ASSERT_GE(daqIndex_, 0);
    EXPECT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
    CloseDevice(daqIndex_);
  }
}

// The enumeration position of the bus device at `address`, or -1.
int PositionOfAddress(int address) {
  auto device = usb::MakeLibusbDevice();
  const int count = device->CountDevices();
  for (int n = 0; n < count; ++n) {
    if (device->Open(static_cast<std::uint8_t>(n)) && (device->DeviceIdentity() & 0xFF) == static_cast<unsigned>(address)) {
      return n;
    }
  }
  return -1;
}

bool AwaitCount(int count) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    if (FindUSBDAQ() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Two data-acquisition devices open; the one enumerated first is pulled out, so the other moves
// to a lower position. Opening that position is refused before the host sends the device
// anything (no control request, command or reset), and its own index keeps it.
TEST_F(EmulatedUsb, AnOpenIndexHoldsItsDeviceWhenAnUnplugRenumbersTheBus) {
  EmulatedBus& bus = EmulatedBus::Instance();
  EmulatedDevice& second = bus.SecondDaq();
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "remove event" : "no hotplug events");
    ASSERT_TRUE(AwaitCount(3));
    const int daqAt = PositionOfAddress(Daq().Address());
    const int secondAt = PositionOfAddress(second.Address());
    ASSERT_GE(daqAt, 0);
    ASSERT_GE(secondAt, 0);
    EmulatedDevice& front = daqAt < secondAt ? Daq() : second;
    EmulatedDevice& back = daqAt < secondAt ? second : Daq();
    const int frontAt = std::min(daqAt, secondAt);
    const int backAt = std::max(daqAt, secondAt);
    ASSERT_EQ(OpenDevice(frontAt), ORVEX_OK);
    ASSERT_EQ(OpenDevice(backAt), ORVEX_OK);

    bus.Unplug(front, announced);
    ASSERT_EQ(FindUSBDAQ(), 2);
    CloseDevice(frontAt);
    const int movedTo = PositionOfAddress(back.Address());
    ASSERT_GE(movedTo, 0);
    ASSERT_LT(movedTo, backAt);
    const int sentBefore = back.RequestsFromHost();
    EXPECT_EQ(OpenDevice(movedTo), ORVEX_ERR_WRONG_PRODUCT);
    EXPECT_EQ(back.RequestsFromHost(), sentBefore);
    EXPECT_FALSE(seam::StateOf(movedTo).open);
    EXPECT_EQ(SetChanSel(backAt, 0x42), ORVEX_OK);
    EXPECT_EQ(PacketsOf(back.Model()->CommandLog()).back(), (Packet{0x07, 0x42}));

    testing::CloseAllIndexes();
    bus.Replug(front);
  }
  bus.Unplug(second, true);
  ASSERT_TRUE(AwaitCount(2));
  daqIndex_ = NumberOfProduct(kProductId);
}

TEST_F(EmulatedUsb, DescribesTheOpenedDeviceAndForgetsItAtClose) {
  auto device = usb::MakeLibusbDevice();
  ASSERT_TRUE(device->Open(static_cast<std::uint8_t>(daqIndex_)));
  EXPECT_EQ(device->VendorId(), 0x04B4);
  EXPECT_EQ(device->ProductId(), 0x1004);
  ASSERT_NE(device->EndpointAt(0x86), nullptr);
  EXPECT_EQ(device->EndpointAt(0x86)->MaxPacketSize(), 512);
  ASSERT_NE(device->EndpointAt(0x02), nullptr);
  EXPECT_EQ(device->EndpointAt(0x81), nullptr);
  EXPECT_EQ(device->ControlEndpoint(), device->EndpointAt(0));
  EXPECT_TRUE(device->Reset());
  EXPECT_TRUE(SendOn(*device, {0x06, 0x01}));  // still claimed and usable after the reset

  device->Close();
  EXPECT_EQ(device->VendorId(), 0);
  EXPECT_EQ(device->EndpointAt(0x86), nullptr);
  EXPECT_FALSE(device->Open(7));
  EXPECT_EQ(device->ProductId(), 0);
}

TEST_F(EmulatedUsb, OpeningReadsTheReferencesAndOtherRequestsStall) {
  Daq().Model()->SetCalReference(9.5f, 0.95f, 0.095f);
  ASSERT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
  const std::array<float, 3> expected{9.5f, 0.95f, 0.095f};
  EXPECT_EQ(seam::SettingsOf(daqIndex_).calReference, expected);

  usb::UsbEndpoint& control = *seam::ControlEndpointOf(daqIndex_);
  control.RequestCode = 0xB3;
  std::uint8_t reply[12] = {};
  int length = sizeof reply;
  EXPECT_FALSE(control.Transfer(reply, length));
  EXPECT_EQ(length, 0);
}

TEST_F(EmulatedUsb, ConfigurationExportsSendTheirPackets) {
  ASSERT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
  const int i = daqIndex_;
  const std::vector<std::pair<std::function<int()>, Packet>> cases = {
      {[i] { return SetOrvexAiRange(i, 7, 0.1f); }, {0x01, 0x80, 0x01}},
      {[i] { return SetInputSignal(i, 255, 3); }, {0x02, 0xFF, 0x03}},
      {[i] { return SetClockSource(i, 1, 0); }, {0x03, 0x01}},
      {[i] { return SetPfi(i, 1, 5); }, {0x04, 0x45}},
      {[i] { return SetTrig(i, 0, 1, 0); }, {0x05, 0x10}},
      {[i] { return ClearTrigger(i); }, {0x06, 0x01}},
      {[i] { return SetChanSel(i, 0x1FF); }, {0x07, 0xFF}},
      {[i] { return SetCaliSource(i, 5); }, {0x0A, 0x05}},
      {[i] { return ClearDataFifo(i); }, {0x08, 0x01}},
  };
  std::vector<Packet> expected;
  for (const auto& [call, packet] : cases) {
    EXPECT_EQ(call(), ORVEX_OK) << "opcode " << int{packet[0]};
    expected.push_back(packet);
  }
  EXPECT_EQ(PacketsOf(Daq().Model()->CommandLog()), expected);
}

TEST_F(EmulatedUsb, ClearDataFifoDrainsTheZeroLengthAnswer) {
  ASSERT_EQ(OpenDevice(daqIndex_), ORVEX_OK);
  const int zeroLengthBefore = Daq().ZeroLengthReads();
  EXPECT_EQ(ClearDataFifo(daqIndex_), ORVEX_OK);
  EXPECT_EQ(Daq().ZeroLengthReads() - zeroLengthBefore, 1);
  EXPECT_EQ(Daq().QueuedReads(), 0);
  EXPECT_EQ(GetAi(daqIndex_, 0, 0, nullptr, 0), kRingLength);
}

// Takes the endpoint's whole time-out of 10 s.
TEST_F(EmulatedUsb, ATransferLeftUnansweredFailsAtItsTimeOut) {
  auto device = usb::MakeLibusbDevice();
  ASSERT_TRUE(device->Open(static_cast<std::uint8_t>(daqIndex_)));
  std::array<std::uint8_t, kTransferBytes> buffer{};
  int length = kTransferBytes;
  EXPECT_FALSE(device->EndpointAt(0x86)->Transfer(buffer.data(), length));  // not sampling
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Daq().QueuedReads(), 0);  // cancelled, not left queued
  EXPECT_TRUE(SendOn(*device, {0x06, 0x01}));
}

// The set number that counting mode puts into a record's code.
std::int32_t CodeOf(const std::uint8_t* record) {
  return record[1] << 16 | record[2] << 8 | record[3];
}

TEST_F(EmulatedUsb, AbortEndsAFullQueueOfRequests) {
  Daq().Model()->SetCounting(true);
  auto device = usb::MakeLibusbDevice();
  ASSERT_TRUE(device->Open(static_cast<std::uint8_t>(daqIndex_)));
  usb::UsbEndpoint& data = *device->EndpointAt(0x86);
  std::vector<std::unique_ptr<usb::TransferRecord>> records;
  std::vector<std::array<std::uint8_t, kTransferBytes>> buffers(kTransferSlots);
  std::vector<usb::TransferContext> contexts;
  for (int s = 0; s < kTransferSlots; ++s) {
    records.push_back(data.NewTransferRecord());
    contexts.push_back(data.BeginTransfer(buffers[s].data(), kTransferBytes, *records.back()));
    ASSERT_NE(contexts.back(), nullptr);
    ASSERT_EQ(data.UsbStatus(), 0u);
    ASSERT_EQ(data.LastError(), usb::kLastErrorPending);
  }

  // Channel 0 alone at 100 kS/s: a request ends every 5 ms, so most are still queued when
  // sampling stops below, however slowly the emulation runs.
  ASSERT_TRUE(SendOn(*device, {0x07, 0x01}));
  ASSERT_TRUE(SendOn(*device, {0x05, 0x11}));
  constexpr int kWanted = 32;
  for (int s = 0; s < kWanted; ++s) ASSERT_TRUE(data.WaitTransfer(*records[s], 5000)) << "slot " << s;
  ASSERT_TRUE(SendOn(*device, {0x06, 0x01}));  // stop: the remaining requests starve
  bool lastEnded = false;
  std::thread waiter([&] { lastEnded = data.WaitTransfer(*records.back(), 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  data.Abort();  // from another thread than the waiter's
  waiter.join();
  EXPECT_TRUE(lastEnded);

  int completed = 0;
  std::int32_t expectedSet = 0;
  for (int s = 0; s < kTransferSlots; ++s) {
    ASSERT_TRUE(data.WaitTransfer(*records[s], 2000)) << "slot " << s << " never ended";
    int length = kTransferBytes;
    if (!data.FinishTransfer(buffers[s].data(), length, *records[s], contexts[s])) continue;
    ++completed;
    ASSERT_EQ(length, kTransferBytes);
    for (int at = 0; at < length; at += kRecordBytes) {
      ASSERT_EQ(buffers[s][at], 0) << "slot " << s;
      ASSERT_EQ(CodeOf(&buffers[s][at]), expectedSet++) << "slot " << s;
    }
  }
  EXPECT_GE(completed, kWanted);
  EXPECT_LT(completed, kTransferSlots);  // the others came back cancelled
  device->Close();
  EXPECT_EQ(Daq().QueuedReads(), 0);
}


class EmulatedStream : public EmulatedUsb {
 protected:
  // Counting records of all eight channels at 20 kS/s through the library's reader.
  void Start() {
    Daq().Model()->SetCounting(true);
    const int i = daqIndex_;
    ASSERT_EQ(OpenDevice(i), ORVEX_OK);
    ASSERT_EQ(SetClockSource(i, 1, 0), ORVEX_OK);
    double achieved = 0.0;
    ASSERT_EQ(SetSampleRate(i, 20000.0, &achieved), ORVEX_OK);
    ASSERT_NEAR(achieved, 20000.0, 1.0);
    ASSERT_EQ(SetChanSel(i, 0xFF), ORVEX_OK);
    ASSERT_EQ(SetTrig(i, 0, 1, 0), ORVEX_OK);
    ASSERT_EQ(StartRead(i), ORVEX_OK);
    // Emulated submissions are slow (each ioctl waits for the reaps before it), so sampling
    // starts only once the reader has queued all its requests; the device's FIFO would overflow
    // otherwise.
    ASSERT_TRUE(AwaitQueuedReads(kTransferSlots));
    ASSERT_EQ(SetTrig(i, 0, 1, 1), ORVEX_OK);
  }

  // Five blocks of 0.1 s, every value its set's number.
  void ExpectEverySetInOrder() {
    constexpr int kSets = 2000;
    std::vector<float> data(static_cast<std::size_t>(kSets) * kChannels);
    std::int64_t firstSet = 0;
    for (int call = 0; call < 5; ++call) {
      ASSERT_GE(GetAi(daqIndex_, kSets, 0xFF, data.data(), 5000), 0) << "call " << call;
      for (int channel = 0; channel < kChannels; ++channel) {
        for (int k = 0; k < kSets; ++k) {
          ASSERT_EQ(SetNumberOf(data[static_cast<std::size_t>(channel * kSets + k)]), firstSet + k)
              << "call " << call << ", channel " << channel << "; sets the device dropped so far: "
              << Daq().Model()->DroppedSets();
        }
      }
      firstSet += kSets;
    }
    EXPECT_EQ(Daq().Model()->DroppedSets(), 0);  // the host kept up (StopRead lets the FIFO overflow)
  }
};

TEST_F(EmulatedStream, StreamsEverySetInOrder) {
  Start();
  ExpectEverySetInOrder();
  EXPECT_EQ(StopRead(daqIndex_), ORVEX_OK);
}

// The reader sizes its requests to about 2 ms of the stream, from 4 packets at low rates to the
// whole 64 KB slot buffer at the USB 2.0 limit, and libusb hands each to usbfs in one piece. At
// the limit the stream is read through such requests, every set in order.
TEST_F(EmulatedUsb, TransfersAreSizedToTheStream) {
  struct Case {
    double rate;
    std::int32_t mask;
    int requestBytes;
  };
  const Case cases[] = {
      {20'000.0, 0xFF, 2048},      // 1,280 bytes in 2 ms: the fewest packets
      {100'000.0, 0x01, 2048},     // 800 bytes
      {100'000.0, 0xFF, 8192},     // 6,400 bytes: 12.5 packets, nearest 16
      {1'664'062.5, 0xFF, 65536},  // 106,500 bytes: capped at the slot buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " S/s, mask " << c.mask);
    Daq().PowerCycle();
    const bool atTheLimit = c.requestBytes == 65536;
    Daq().Model()->SetCounting(true);
    Daq().Model()->SetPacing(!atTheLimit);  // unpaced: as fast as the emulation carries it
    const int i = daqIndex_;
    ASSERT_EQ(OpenDevice(i), ORVEX_OK);
    ASSERT_EQ(SetClockSource(i, 1, 0), ORVEX_OK);
    double achieved = 0.0;
    ASSERT_EQ(SetSampleRate(i, c.rate, &achieved), ORVEX_OK);
    ASSERT_NEAR(achieved, c.rate, 1.0);
    ASSERT_EQ(SetChanSel(i, c.mask), ORVEX_OK);
    ASSERT_EQ(StartRead(i), ORVEX_OK);
    ASSERT_TRUE(AwaitQueuedReads(kTransferSlots));
    // StartRead's look at the device (one packet, cancelled: it holds nothing), then the reader's.
    std::vector<int> expected(kTransferSlots + 1, c.requestBytes);
    expected[0] = 512;
    EXPECT_EQ(Daq().ReadLengths(), expected);
    EXPECT_EQ(seam::SettingsOf(i).packetsPerTransfer, c.requestBytes / 512);
    if (atTheLimit) {
      ASSERT_EQ(SetTrig(i, 0, 1, 1), ORVEX_OK);
      constexpr int kSets = 4 * 65536 / (kRecordBytes * kChannels);  // four transfers
      std::vector<float> data(static_cast<std::size_t>(kSets) * kChannels);
      for (int call = 0; call < 3; ++call) {
        ASSERT_GE(GetAi(i, kSets, 0xFF, data.data(), 5000), 0) << "call " << call;
        for (int channel = 0; channel < kChannels; ++channel) {
          ASSERT_EQ(SetNumberOf(data[static_cast<std::size_t>(channel) * kSets]), call * kSets);
          ASSERT_EQ(SetNumberOf(data[static_cast<std::size_t>(channel + 1) * kSets - 1]), (call + 1) * kSets - 1);
        }
      }
      EXPECT_EQ(GetAiTransferErrors(i), 0);
    }
    EXPECT_EQ(StopRead(i), ORVEX_OK);
    CloseDevice(i);
  }
}

// The reader handles libusb's events while it waits; opening and closing a device takes libusb's
// event lock from it for a moment, which it must give up without stalling either side.
TEST_F(EmulatedStream, DevicesOpenAndCloseWhileAnotherStreams) {
  const int otherIndex = NumberOfProduct(EmulatedBus::kOtherProductId);
  ASSERT_GE(otherIndex, 0);
  Start();
  std::atomic<int> opened{0};
  std::atomic<bool> streaming{true};
  std::thread opener([&] {
    while (streaming.load()) {
      auto device = usb::MakeLibusbDevice();
      if (device->Open(static_cast<std::uint8_t>(otherIndex))) opened.fetch_add(1);
      device->Close();
    }
  });
  ExpectEverySetInOrder();
  streaming.store(false);
  opener.join();
  EXPECT_GT(opened.load(), 5);
  EXPECT_EQ(StopRead(daqIndex_), ORVEX_OK);
}

// A device that sends no data (its bus stalled for 5 s or 30 s) holds up neither StopRead nor
// CloseDevice for more than a second: the reader's requests are cancelled, and the clear's
// answer is waited for briefly; the command packets still go out.
TEST_F(EmulatedStream, StopAndCloseReturnWithinASecondFromADeviceThatSendsNothing) {
  testing::Watchdog watchdog("stop and close on a silent device", std::chrono::seconds(120));
  using Clock = std::chrono::steady_clock;
  for (const bool close : {false, true}) {
    for (const int holdMs : {5000, 30000}) {
      SCOPED_TRACE(::testing::Message() << (close ? "CloseDevice" : "StopRead") << ", " << holdMs << " ms");
      Daq().PowerCycle();
      Start();
      std::vector<float> data(static_cast<std::size_t>(8) * 2000);
      ASSERT_GE(GetAi(daqIndex_, 2000, 0xFF, data.data(), 5000), 0);
      Daq().HoldReads(std::chrono::milliseconds(holdMs));
      const std::size_t sent = PacketsOf(Daq().Model()->CommandLog()).size();
      const Clock::time_point start = Clock::now();
      if (close) {
        CloseDevice(daqIndex_);
      } else {
        EXPECT_EQ(StopRead(daqIndex_), ORVEX_OK);
      }
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(Daq().QueuedReads(), 0);
      const std::vector<Packet> packets = PacketsOf(Daq().Model()->CommandLog());
      ASSERT_EQ(packets.size(), sent + 2);  // stop sampling, clear the FIFO
      EXPECT_EQ(packets.back(), (Packet{0x08, 0x01}));
      Daq().HoldReads(std::chrono::milliseconds(0));
      CloseDevice(daqIndex_);
    }
  }
}

// The cable pulled mid-stream: a GetAi waiting for sets wakes with -7 once the device's requests
// have come back failed and it takes no new ones, and StopRead and CloseDevice then return at
// once, with and without hotplug events.
TEST_F(EmulatedStream, AnUnplugMidStreamEndsTheStreamAtOnce) {
  testing::Watchdog watchdog("unplug mid-stream", std::chrono::seconds(120));
  using Clock = std::chrono::steady_clock;
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "remove event" : "no hotplug events");
    Start();
    std::vector<float> data(static_cast<std::size_t>(8) * 100'000);
    ASSERT_GE(GetAi(daqIndex_, 2000, 0xFF, data.data(), 5000), 0);
    std::atomic<std::int32_t> result{1};
    std::atomic<Clock::time_point> woke{};
    std::thread waiter([&] {
      result.store(GetAi(daqIndex_, 100'000, 0xFF, data.data(), 30'000));  // 5 s of sets
      woke.store(Clock::now());
    });
    testing::AwaitSleepingGetAi(daqIndex_);

    const Clock::time_point pulled = Clock::now();
    EmulatedBus::Instance().UnplugDaq(announced);
    waiter.join();
    EXPECT_EQ(result.load(), ORVEX_ERR_TIMEOUT);
    EXPECT_LT(woke.load() - pulled, std::chrono::seconds(1));
    EXPECT_GT(GetAiTransferErrors(daqIndex_), 0);
    const std::string why = testing::LastFailure(daqIndex_);
    EXPECT_EQ(why.rfind("endpoint 0x86: ", 0), 0u) << why;
    EXPECT_NE(why.find("LIBUSB_"), std::string::npos) << why;

    Clock::time_point at = Clock::now();
    const std::int32_t stopped = StopRead(daqIndex_);
    EXPECT_TRUE(stopped == ORVEX_OK || stopped == ORVEX_ERR_NOT_READING) << stopped;
    EXPECT_LT(Clock::now() - at, std::chrono::seconds(1));
    const Clock::duration stopTook = Clock::now() - at;
    at = Clock::now();
    CloseDevice(daqIndex_);
    const Clock::duration closeTook = Clock::now() - at;
    EXPECT_LT(closeTook, std::chrono::seconds(1));
    EXPECT_EQ(Daq().QueuedReads(), 0);
    auto ms = [](Clock::duration d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("unplugged (%s): GetAi woke after %lld ms, StopRead took %lld ms, CloseDevice %lld ms; why: %s\n",
                announced ? "remove event" : "no hotplug events", ms(woke.load() - pulled), ms(stopTook), ms(closeTook),
                why.c_str());

    EmulatedBus::Instance().ReplugDaq();
    for (const auto until = Clock::now() + std::chrono::seconds(10); FindUSBDAQ() != 2 && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    daqIndex_ = NumberOfProduct(kProductId);
    ASSERT_GE(daqIndex_, 0);
  }
}

}  // namespace
}  // namespace orvex::emulated
