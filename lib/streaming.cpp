// The reader thread, and starting and stopping it.
#include "streaming.h"

#include <array>
#include <cstring>
#include <thread>

#include "commands.h"
#include "decoder.h"
#include "orvex.h"
#include "ring_exchange.h"
#include "thread_start.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartGrace = 200ms;
constexpr auto kStopGrace = 100ms;
constexpr auto kStopSettle = 200ms;
constexpr auto kEarlyExitPause = 100ms;
constexpr int kCollectWaitMs = 1000;
constexpr int kCancelWaitMs = 2000;
// A request refused in the main loop while no other one is outstanding (an unplugged device
// refuses them all) costs this pause, so that a reader with nothing to wait for does not hold a
// core until it is stopped.
constexpr auto kRefusedRequestPause = 10ms;

// One of the requests the reader keeps queued. The completion records are made once, when the
// reader starts, and live as long as the reader: every request is collected before they go.
struct TransferSlot {
  std::unique_ptr<usb::TransferRecord> completion;
  usb::TransferContext context = nullptr;
  bool outstanding = false;  // queued and not yet collected
};

class Reader {
 public:
  Reader(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record)
      : slot_(slot), lease_(std::move(record)), record_(*lease_), dataEp_(*slot.dataEp),
        transferSize_(record_.transferSize) {}

  void Run() {
    if (!Prime()) {
      // A request was refused: nothing will stream. The caller sees isReading 0, and a GetAi
      // that waits answers at once.
      slot_.isReading.store(false);
      StreamEnded(record_);
      std::this_thread::sleep_for(kEarlyExitPause);
      Shutdown();
      return;
    }
    slot_.slotIndex = 0;
    while (slot_.isReading.load(std::memory_order_acquire)) {
      CollectAndRequeue(slot_.slotIndex);
      slot_.slotIndex = slot_.slotIndex + 1 == kTransferSlots ? 0 : slot_.slotIndex + 1;
    }
    Shutdown();
  }

 private:
  std::uint8_t* Buffer(int slotNumber) { return record_.transferBuffers[slotNumber]; }

  bool Prime() {
    dataEp_.SetTransferSize(transferSize_);
    for (int s = 0; s < kTransferSlots; ++s) {
      slots_[s].completion = dataEp_.NewTransferRecord();
      std::memset(Buffer(s), 0, static_cast<std::size_t>(transferSize_));
    }
    for (int s = 0; s < kTransferSlots; ++s) {
      slot_.slotIndex = s;
      if (!Queue(s)) return false;
    }
    return true;
  }

  // False when the endpoint refused the request; the slot then has none outstanding.
  bool Queue(int s) {
    TransferSlot& transfer = slots_[s];
    transfer.context = dataEp_.BeginTransfer(Buffer(s), transferSize_, *transfer.completion);
    transfer.outstanding = dataEp_.UsbStatus() == 0 && dataEp_.DriverStatus() == 0;
    if (transfer.outstanding) ++outstanding_;
    return transfer.outstanding;
  }

  void CollectAndRequeue(int s) {
    TransferSlot& transfer = slots_[s];
    if (transfer.outstanding) {
      // When the hour runs out the request may still be outstanding; FinishTransfer then cancels
      // it and waits for it to end, so the slot is free before it is queued again. What it had
      // received is dropped like any failed transfer.
      dataEp_.WaitTransfer(*transfer.completion, kSlotWaitMs);
      int length = transferSize_;
      const bool received = dataEp_.FinishTransfer(Buffer(s), length, *transfer.completion, transfer.context);
      transfer.outstanding = false;
      transfer.context = nullptr;
      --outstanding_;
      // A failed request lost whatever it carried; a short one brought less than the device was
      // to send. Both are counted, so that no loss goes unseen; a short one's records still count.
      if (!received || length < transferSize_) record_.failedTransfers.fetch_add(1, std::memory_order_relaxed);
      if (received) DecodeTransfer(slot_, length);
    }
    if (Queue(s)) {
      if (streamEnded_) StreamGoesOn(record_);
      streamEnded_ = false;
    } else if (outstanding_ == 0) {
      // Nothing is queued and the device takes no request: no more data can come until it does,
      // so a GetAi that waits for some, or asks for some meanwhile, answers now.
      if (!streamEnded_) StreamEnded(record_);
      streamEnded_ = true;
      std::this_thread::sleep_for(kRefusedRequestPause);
    }
  }

  // Cancels every queued request and collects each in slot order; nothing is decoded.
  void Shutdown() {
    dataEp_.Abort();
    for (int s = 0; s < kTransferSlots; ++s) {
      TransferSlot& transfer = slots_[s];
      if (!transfer.outstanding) continue;
      if (!dataEp_.WaitTransfer(*transfer.completion, kCollectWaitMs)) {
        dataEp_.Abort();
        if (dataEp_.LastError() == usb::kLastErrorPending) dataEp_.WaitTransfer(*transfer.completion, kCancelWaitMs);
      }
      int length = transferSize_;
      dataEp_.FinishTransfer(Buffer(s), length, *transfer.completion, transfer.context);
      transfer.outstanding = false;
      transfer.context = nullptr;
      --outstanding_;
    }
  }

  DeviceSlot& slot_;
  const std::shared_ptr<DeviceRecord> lease_;
  DeviceRecord& record_;
  usb::UsbEndpoint& dataEp_;
  const int transferSize_;
  std::array<TransferSlot, kTransferSlots> slots_{};
  int outstanding_ = 0;       // slots with a request queued
  bool streamEnded_ = false;  // the waits were ended for the device refusing every request
};

void ReadThread(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record) { Reader(slot, std::move(record)).Run(); }

}  // namespace

void EndReader(DeviceSlot& slot, std::chrono::milliseconds grace) {
  slot.isReading.store(false);
  std::this_thread::sleep_for(grace);
  slot.dataEp->Abort();
  if (slot.readerThread.joinable()) slot.readerThread.join();
}

void ReapEndedReader(DeviceSlot& slot) {
  if (!slot.isReading.load() && slot.readerThread.joinable()) slot.readerThread.join();
}

void RewindStream(DeviceSlot& slot) {
  slot.nextChannelBit = 1;
  slot.slotIndex = 0;
  slot.writePos = 0;
}

std::int32_t StartReader(DeviceSlot& slot) {
  if (slot.isReading.load()) {
    EndReader(slot, kRestartGrace);
  } else {
    ReapEndedReader(slot);
  }
  DeviceRecord& record = *slot.record;
  record.transferSize = slot.dataEp->MaxPacketSize() * record.packetsPerTransfer;
  RewindStream(slot);
  ResetRings(record);
  record.failedTransfers.store(0);
  slot.isReading.store(true);
  StreamGoesOn(record);
  if (!StartThread(slot.readerThread, [&slot, record = slot.record] { ReadThread(slot, record); })) {
    // No reader runs: the index is not reading, and a GetAi that waits for sets answers now.
    slot.isReading.store(false);
    StreamEnded(record);
    return ORVEX_ERR_THREAD;
  }
  return ORVEX_OK;
}

std::int32_t StopReader(DeviceSlot& slot) {
  ReapEndedReader(slot);
  if (!slot.isReading.load()) return ORVEX_ERR_NOT_READING;
  StreamEnded(*slot.record);  // nothing more will come: a waiting GetAi answers now
  EndReader(slot, kStopGrace);
  SendCommand(slot, Opcode::kStopSampling, {kCommandArgument});
  std::this_thread::sleep_for(kStopSettle);
  ClearFifoAndRings(slot);
  return ORVEX_OK;
}

}  // namespace orvex
