// One stream of an index: made by StartRead, ended by StopRead or CloseDevice (or a restarting
// StartRead). It owns everything a stream has: the reader thread and its stop signal, the
// transfer slots and which of the record's buffers each one uses, the decoder's position and
// phase, and what the stream counts. The record (device_table.h) keeps the device, the settings
// and the rings; the stream holds a lease of it for as long as it exists.
//
// The control side runs under the index's control lock (streaming.h); the counters may be read
// from any thread; the decoding runs on the reader's thread alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "capacities.h"
#include "decoder.h"
#include "stamp_clocks.h"
#include "stamp_line.h"
#include "stamp_log.h"
#include "usb/transport.h"

namespace orvex {

struct DeviceRecord;

// What a stream counts, from its start on. Written by the reader (and the ring exchange on its
// behalf), read by any thread.
struct StreamCounters {
  // Unread sets that full rings overwrote; 0 again after ClearDataFifo.
  std::atomic<std::int64_t> overwrittenSets{0};
  // Data transfers that failed or came back short.
  std::atomic<std::int64_t> failedTransfers{0};
  // Per channel, the samples at full scale the decoder saw.
  ClippedCounts clippedSamples{};
};

class Stream {
 public:
  // A stream into `record`'s rings from their start, whose reader (once started) reads `dataEp`,
  // its stamp log attached to the rings, its arrivals and stamps on `clocks`; null when there is
  // no memory for it. Under the index's control lock (it reads the sample rate).
  static std::shared_ptr<Stream> Make(std::shared_ptr<DeviceRecord> record, usb::UsbEndpoint& dataEp,
                                      std::shared_ptr<const StampClocks> clocks) noexcept;
  Stream(std::shared_ptr<DeviceRecord> record, usb::UsbEndpoint& dataEp, std::shared_ptr<StampLog> stamps,
         std::shared_ptr<const StampClocks> clocks) noexcept;
  // The reader must have been ended (EndReader) or never started.
  ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // --- The control side ---------------------------------------------------------------------

  // Starts the reader thread, which queues requests of transferSize bytes on every slot and
  // decodes what they bring until it is stopped. The thread is named kReaderThreadName and, with
  // `realTime`, asks for real-time scheduling (reader_priority.h). Returns once the reader has
  // queued its requests (or had one refused), so that a device started next finds them there.
  // False when the system could not start the thread: the stream then is not reading, and a
  // GetAi waiting on the rings answers now.
  bool StartReader(int transferSize, bool realTime);
  // Stops a running reader: clears the stop signal, lets the reader notice within `grace`,
  // aborts the data endpoint so that a reader waiting on an idle device wakes, and joins it.
  void EndReader(std::chrono::milliseconds grace);
  // Joins a reader that ended by itself (a request refused while it primed its slots).
  void ReapEndedReader();
  // The reader is to run: started, and neither stopped nor ended by itself.
  bool Reading() const { return reading_.load(); }
  // A reader thread exists: running, or ended by itself and not yet reaped. Safe from any thread.
  bool HasReader() const { return hasReader_.load(); }
  // ClearDataFifo's work on the rings: with a reader running, its unread sets are dropped and it
  // goes on; with none, the rings are emptied and the decoder's write position and slot go back
  // to their start (its channel phase stays). Either way the overwrite count starts again at 0.
  void EmptyRings();
  // ClearDataFifo while the reader runs: the device will answer the clear with a short (often
  // zero-length) transfer, which is then not counted as failed, and the sets after it follow a
  // gap that the stamp line estimates. Called before the clear is sent; ClearNotSent when it
  // could not be.
  void ExpectClearAnswer() { clearAnswersDue_.fetch_add(1); }
  void ClearNotSent() { TakeClearAnswer(); }

  // --- For any thread ----------------------------------------------------------------------

  std::int64_t OverwrittenSets() const { return counters_.overwrittenSets.load(std::memory_order_relaxed); }
  std::int64_t FailedTransfers() const { return counters_.failedTransfers.load(std::memory_order_relaxed); }
  std::int64_t DeviceDroppedSets() const { return line_.DeviceDropped(); }
  StampLog::ClockSteps ClockStepsHandedOut() const { return stamps_->StepsHandedOut(); }
  std::int64_t ClippedSamples(int channel) const {
    return counters_.clippedSamples[static_cast<std::size_t>(channel)].load(std::memory_order_relaxed);
  }

  // --- For the test seam (testing/seam.h), which plays the reader while none runs ----------

  // The bytes land in the buffer of the slot in hand, are decoded as the reader decodes a
  // completed request, and the next slot comes in hand.
  void PlayTransfer(const std::uint8_t* bytes, int byteCount);
  DecoderPosition Position() const { return position_; }
  int SlotInHand() const { return slotIndex_; }

 private:
  // One of the requests the reader keeps queued. The completion records are made once, when the
  // reader starts, and live as long as the reader: every request is collected before they go.
  struct TransferSlot {
    std::unique_ptr<usb::TransferRecord> completion;
    usb::TransferContext context = nullptr;
    bool outstanding = false;  // queued and not yet collected
  };

  // Joins the reader thread, if there is one (the control side's).
  void Join();

  // The reader thread's work.
  void Run();
  bool Prime();
  bool Queue(int s);
  void CollectAndRequeue(int s);
  void Shutdown();
  std::uint8_t* Buffer(int s);
  void Decode(int s, int byteCount, std::int64_t arrivalNs);
  void NoteLostTransfer();
  void NoteArrival(std::int64_t arrivalNs);
  bool TakeClearAnswer();
  void MoveToNextSlot() { slotIndex_ = slotIndex_ + 1 == kTransferSlots ? 0 : slotIndex_ + 1; }

  const std::shared_ptr<DeviceRecord> record_;
  usb::UsbEndpoint& dataEp_;
  int transferSize_ = 0;
  bool realTime_ = false;

  std::thread reader_;
  // The reader's stop signal: true while it is to run.
  std::atomic<bool> reading_{false};
  // True once the reader has primed its slots (or given up on a refused request).
  std::atomic<bool> primed_{false};
  // True from the reader's start until it is joined: what HasReader tells a thread that does
  // not hold the control lock, which guards `reader_`.
  std::atomic<bool> hasReader_{false};

  // The reader's own, and the test seam's while no reader runs.
  std::array<TransferSlot, kTransferSlots> slots_{};
  int slotIndex_ = 0;         // the slot in hand: the one being collected and decoded
  int outstanding_ = 0;       // slots with a request queued
  bool streamEnded_ = false;  // the device refused every request: no more sets can come
  DecoderPosition position_;

  StreamCounters counters_;
  // Clears sent while the reader runs whose answer has not come yet.
  std::atomic<int> clearAnswersDue_{0};

  // Where the sets lie: the log any thread reads, and the reader's own count of them.
  const std::shared_ptr<StampLog> stamps_;
  const std::shared_ptr<const StampClocks> clocks_;
  StampLine line_;
  RealtimeOffsetWatch offsetWatch_;
  std::int64_t setsWritten_ = 0;    // complete sets the decoder wrote (the next one's ring sequence)
  std::int64_t recordsLost_ = 0;    // records of failed transfers not yet whole sets
  std::int64_t hostLostSets_ = 0;   // sets lost in failed transfers
};

}  // namespace orvex
