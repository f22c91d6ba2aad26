// The virtual backend's endpoint semantics, through the transport interface.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sim/sim_bus.h"
#include "sim_fixture.h"
#include "usb/device_source.h"
#include "usb/virtual_endpoints.h"

namespace orvex::testing {
namespace {

using Clock = std::chrono::steady_clock;
using usb::TransferContext;
using usb::TransferRecord;
using usb::UsbDevice;
using usb::UsbEndpoint;

// Runs `action` on a thread of its own 20 ms from now, while the caller goes into a wait.
template <typename Action>
std::thread InAMoment(Action action) {
  return std::thread([action] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    action();
  });
}

class VirtualBackend : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    device = usb::MakeVirtualDevice();
    ASSERT_TRUE(device->Open(0));
    data = device->EndpointAt(0x86);
    command = device->EndpointAt(0x02);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(command, nullptr);
  }
  void TearDown() override {
    device.reset();
    SimDevices::TearDown();
  }

  bool Send(std::vector<std::uint8_t> packet) {
    int length = static_cast<int>(packet.size());
    return command->Transfer(packet.data(), length);
  }

  // A queue of asynchronous requests on the data endpoint, one record and buffer per slot.
  struct Slots {
    explicit Slots(UsbEndpoint& ep, int count, int length) : endpoint(ep), size(length) {
      for (int s = 0; s < count; ++s) {
        records.push_back(ep.NewTransferRecord());
        buffers.emplace_back(static_cast<std::size_t>(length));
        contexts.push_back(nullptr);
      }
    }
    ~Slots() {
      endpoint.Abort();
      for (std::size_t s = 0; s < records.size(); ++s) Finish(static_cast<int>(s));
    }
    void Begin(int s) {
      contexts[s] = endpoint.BeginTransfer(buffers[s].data(), size, *records[s]);
    }
    int Finish(int s) {
      int length = size;
      const bool ok = endpoint.FinishTransfer(buffers[s].data(), length, *records[s], contexts[s]);
      contexts[s] = nullptr;
      return ok ? length : -1;
    }
    UsbEndpoint& endpoint;
    int size;
    std::vector<std::unique_ptr<TransferRecord>> records;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<TransferContext> contexts;
  };

  std::unique_ptr<UsbDevice> device;
  UsbEndpoint* data = nullptr;
  UsbEndpoint* command = nullptr;
};

std::int32_t CodeOf(const std::uint8_t* record) { return record[1] << 16 | record[2] << 8 | record[3]; }

TEST_F(VirtualBackend, HasTheDeviceIdentityAndEndpoints) {
  EXPECT_EQ(device->CountDevices(), 1);
  EXPECT_EQ(device->VendorId(), 0x04B4);
  EXPECT_EQ(device->ProductId(), 0x1004);
  EXPECT_EQ(data->MaxPacketSize(), 512);
  EXPECT_EQ(command->MaxPacketSize(), 512);
  EXPECT_EQ(device->EndpointAt(0), device->ControlEndpoint());
  EXPECT_EQ(device->EndpointAt(0x81), nullptr);
  EXPECT_FALSE(device->Open(1));
  EXPECT_EQ(device->VendorId(), 0);
  EXPECT_EQ(device->EndpointAt(0x86), nullptr);
}

TEST_F(VirtualBackend, ControlTransferReadsTheReferencesAndFailsOnAStall) {
  UsbEndpoint& control = *device->ControlEndpoint();
  control.Direction = 1;
  control.RequestType = 2;
  control.Target = 0;
  control.RequestCode = 0xB2;
  control.RequestValue = 0x1800;
  control.RequestIndex = 0;
  std::array<std::uint8_t, 12> reply{};
  int length = 12;
  EXPECT_TRUE(control.Transfer(reply.data(), length));
  EXPECT_EQ(length, 12);
  control.RequestCode = 0xB3;
  length = 12;
  EXPECT_FALSE(control.Transfer(reply.data(), length));
  EXPECT_EQ(length, 0);
}

TEST_F(VirtualBackend, QueuedRequestsCompleteInOrderWithTheCountingStream) {
  ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
  ASSERT_EQ(SetSimPacing(0, 0), ORVEX_OK);
  Slots slots(*data, 8, 2048);
  for (int s = 0; s < 8; ++s) {
    slots.Begin(s);
    EXPECT_EQ(data->UsbStatus(), 0u);
    EXPECT_EQ(data->LastError(), usb::kLastErrorPending);
  }
  ASSERT_TRUE(Send({0x07, 0x01}));
  ASSERT_TRUE(Send({0x05, 0x11}));
  // Waiting for the last one serves the seven before it first.
  EXPECT_TRUE(data->WaitTransfer(*slots.records[7], 1000));
  for (int s = 0; s < 8; ++s) {
    ASSERT_EQ(slots.Finish(s), 2048);
    EXPECT_EQ(CodeOf(&slots.buffers[s][0]), s * 512);
    EXPECT_EQ(CodeOf(&slots.buffers[s][2044]), s * 512 + 511);
  }
}

TEST_F(VirtualBackend, PacedRequestsFollowTheSampleClock) {
  // 8 channels at 100 kS/s: one 2048-byte request every 0.64 ms, 100 requests in 64 ms. The 128
  // queued requests and the FIFO hold 87 ms, so a test thread held up by a busy machine does not
  // make the device drop sets.
  constexpr int kQueued = 128;
  Slots slots(*data, kQueued, 2048);
  for (int s = 0; s < kQueued; ++s) slots.Begin(s);
  ASSERT_TRUE(Send({0x05, 0x11}));
  const Clock::time_point started = Clock::now();
  for (int n = 0; n < 100; ++n) {
    const int s = n % kQueued;
    ASSERT_TRUE(data->WaitTransfer(*slots.records[s], 2000));
    ASSERT_EQ(slots.Finish(s), 2048);
    slots.Begin(s);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GT(seconds, 0.060);  // it cannot run ahead of the clock
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(GetSimDroppedSets(0), 0);
}

// A real bus keeps filling queued requests while the host is busy elsewhere; so must the lazy
// wire, however long the reader stays away (here about ten times what the FIFO holds).
TEST_F(VirtualBackend, AReaderThatFallsBehindLosesNothingWhileRequestsAreQueued) {
  ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
  Slots slots(*data, 256, 2048);
  for (int s = 0; s < 256; ++s) slots.Begin(s);
  ASSERT_TRUE(Send({0x05, 0x11}));
  for (int n = 0; n < 200; ++n) {
    if (n == 10) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const int s = n % 256;
    ASSERT_TRUE(data->WaitTransfer(*slots.records[s], 2000));
    ASSERT_EQ(slots.Finish(s), 2048);
    ASSERT_EQ(CodeOf(&slots.buffers[s][0]), n * 64);  // 64 sets of 8 records per request
    slots.Begin(s);
  }
  EXPECT_EQ(GetSimDroppedSets(0), 0);
}

// What a real device loses, on a worked timeline: only the sets that come while its FIFO and
// every request the host has queued are full. Channel 0 alone at 100 kS/s: 4-byte sets, a FIFO of
// 16 KB (4,096 sets, 41 ms) and 2048-byte requests of 512 sets each. The wire is lazy (it works
// only when looked at), so each step is played at its time on the device's clock and the figures
// must come out as if the device had run all along.
TEST_F(VirtualBackend, LosesOnlyWhatFindsNoRoomInTheFifoOrAQueuedRequest) {
  auto& wire = static_cast<usb::VirtualStreamEndpoint&>(*data);
  sim::FirmwareModel& model = sim::DeviceByNumber(0)->model;
  ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const std::uint8_t channel0[] = {0x07, 0x01}, start[] = {0x05, 0x11};
  model.ReceiveCommand(channel0, 2, t0);
  model.ReceiveCommand(start, 2, t0);

  constexpr int kRequests = 4;
  Slots slots(*data, kRequests, 2048);
  const auto begin = [&](int s, int ms) {
    slots.contexts[s] = wire.BeginTransferAt(slots.buffers[s].data(), 2048, *slots.records[s], at(ms));
  };
  // The set numbers a collected request holds, first and last; -1 when it did not complete.
  const auto finish = [&](int s, int ms) {
    int length = 2048;
    const bool ok = wire.FinishTransferAt(length, *slots.records[s], slots.contexts[s], at(ms));
    slots.contexts[s] = nullptr;
    return ok && length == 2048 ? std::pair(CodeOf(&slots.buffers[s][0]), CodeOf(&slots.buffers[s][2044]))
                                : std::pair(-1, -1);
  };

  begin(0, 0);
  begin(1, 0);
  // 10,000 sets by 100 ms against room for 4,096 + 2 x 512: 4,880 dropped, from set 5,120 on.
  // The request queued now takes sets from now on, not the ones already lost.
  begin(2, 100);
  EXPECT_EQ(model.DroppedSets(), 4880);
  EXPECT_EQ(finish(0, 100), std::pair(0, 511));
  EXPECT_EQ(finish(1, 100), std::pair(512, 1023));
  // Request 2 took 512 sets from the full FIFO at once, leaving room for the first 512 of the
  // 2,000 sets that come by 120 ms.
  EXPECT_EQ(finish(2, 120), std::pair(1024, 1535));
  EXPECT_EQ(model.DroppedSets(), 4880 + 1488);
  // Four requests queued in time carry the next 2,048 sets without a loss, however late the
  // host collects them, and the FIFO then holds what came before them in order.
  for (int s = 0; s < kRequests; ++s) begin(s, 120);
  EXPECT_EQ(finish(0, 180), std::pair(1536, 2047));
  EXPECT_EQ(model.DroppedSets(), 4880 + 1488 + 6000 - 4 * 512);
  EXPECT_EQ(finish(3, 180), std::pair(3072, 3583));
}

TEST_F(VirtualBackend, AWaiterOnAnIdleDeviceWakesWhenACommandStartsSampling) {
  ASSERT_EQ(SetSimPacing(0, 0), ORVEX_OK);
  Slots slots(*data, 1, 2048);
  slots.Begin(0);
  EXPECT_FALSE(data->WaitTransfer(*slots.records[0], 20));  // nothing comes while stopped
  std::thread starter = InAMoment([&] { Send({0x05, 0x11}); });
  const Clock::time_point waited = Clock::now();
  EXPECT_TRUE(data->WaitTransfer(*slots.records[0], 10000));
  EXPECT_LT(Clock::now() - waited, std::chrono::seconds(5));
  starter.join();
  EXPECT_EQ(slots.Finish(0), 2048);
}

TEST_F(VirtualBackend, AbortFromAnotherThreadEndsEveryQueuedRequestAndWakesTheWaiter) {
  Slots slots(*data, 16, 2048);
  for (int s = 0; s < 16; ++s) slots.Begin(s);
  std::thread aborter = InAMoment([&] { data->Abort(); });
  EXPECT_TRUE(data->WaitTransfer(*slots.records[0], 10000));
  aborter.join();
  for (int s = 0; s < 16; ++s) {
    EXPECT_TRUE(data->WaitTransfer(*slots.records[s], 0));
    EXPECT_EQ(slots.Finish(s), -1);
  }
  // The endpoint takes new requests afterwards.
  slots.Begin(0);
  EXPECT_EQ(data->UsbStatus(), 0u);
}

TEST_F(VirtualBackend, FinishingAnOutstandingRequestCancelsIt) {
  Slots slots(*data, 2, 2048);
  slots.Begin(0);
  slots.Begin(1);
  EXPECT_EQ(slots.Finish(0), -1);
  ASSERT_EQ(SetSimPacing(0, 0), ORVEX_OK);
  ASSERT_TRUE(Send({0x05, 0x11}));
  EXPECT_TRUE(data->WaitTransfer(*slots.records[1], 1000));
  EXPECT_EQ(slots.Finish(1), 2048);
}

TEST_F(VirtualBackend, UnpluggingFailsQueuedAndLaterTransfersAndWakesTheWaiter) {
  Slots slots(*data, 4, 2048);
  for (int s = 0; s < 4; ++s) slots.Begin(s);
  std::thread unplugger = InAMoment([] { UnplugSimDevice(0); });
  EXPECT_TRUE(data->WaitTransfer(*slots.records[0], 10000));
  unplugger.join();
  for (int s = 0; s < 4; ++s) EXPECT_EQ(slots.Finish(s), -1);

  slots.Begin(0);
  EXPECT_NE(data->UsbStatus(), 0u);
  EXPECT_EQ(slots.contexts[0], nullptr);
  std::uint8_t packet[] = {0x06, 0x01};
  int length = 2;
  EXPECT_FALSE(command->Transfer(packet, length));
  std::array<std::uint8_t, 2048> buffer{};
  length = 2048;
  EXPECT_FALSE(data->Transfer(buffer.data(), length));
  EXPECT_EQ(device->CountDevices(), 0);
}

TEST_F(VirtualBackend, ASynchronousReadGetsTheZeroLengthPacketAfterAFifoClear) {
  ASSERT_TRUE(Send({0x08, 0x01}));
  std::array<std::uint8_t, 2048> buffer{};
  int length = 2048;
  EXPECT_TRUE(data->Transfer(buffer.data(), length));
  EXPECT_EQ(length, 0);
}

}  // namespace
}  // namespace orvex::testing
