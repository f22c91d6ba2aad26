// The stream of an open index: everything its reader uses, and nothing else. It owns the rings
// it fills (ring_exchange.h), the 256 transfer slots with their 16 MB of buffers, the decoder's
// position, the stamp log with the stamp line and the real-time clock's watch, and what a run
// counts. It lives inside its device (device.h), allocated with it when the index opens
// (zero-filled, so that the rings and buffers cost nothing until touched), and every StartRead
// begins a new run of it: its reader thread starts anew, with empty rings and its counts and
// stamps from the start.
// Nothing is allocated while it streams.
//
// A run is given what it needs of its device (StreamRun): the data endpoint, the channel settings
// it reads once per transfer, and the index's life, which it tells whether more sets may come.
// It takes its reader thread and its clocks from the environment it was made with.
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
#include "channel_settings.h"
#include "decoder.h"
#include "environment.h"
#include "index_life.h"
#include "ring_exchange.h"
#include "stamp_clocks.h"
#include "stamp_line.h"
#include "stamp_log.h"
#include "usb/transport.h"

namespace orvex {

// What a stream counts from the start of a run on. Written by the reader (and the ring exchange
// on its behalf), read by any thread.
struct StreamCounters {
  // Unread sets that full rings overwrote; 0 again after ClearDataFifo.
  std::atomic<std::int64_t> overwrittenSets{0};
  // Data transfers that failed or came back short.
  std::atomic<std::int64_t> failedTransfers{0};
  // Per channel, the samples at full scale the decoder saw.
  ClippedCounts clippedSamples{};
};

// What one run of a stream is given by its device; all of it outlives the run.
struct StreamRun {
  usb::UsbEndpoint* dataEp = nullptr;
  const ChannelSettings* channels = nullptr;
  IndexLife* life = nullptr;
  double sampleRate = 0.0;  // the nominal sets per second, for the stamps
  int transferSize = 0;     // the bytes each request asks for, at most kSlotBufferBytes
  bool realTime = false;    // the reader asks for real-time scheduling (reader_priority.h)
  // The device sampled on through a clear of its FIFO answered at this monotonic instant (on the
  // environment's stamp clocks), so the stream's set 0 was sampled by then; 0: no such clear.
  std::int64_t clearedWhileSamplingNs = 0;
};

class Stream {
 public:
  // A stream that has never run: empty rings, every count 0, no stamps.
  explicit Stream(const Environment& environment) noexcept;
  // The reader must have been ended (End) or never started.
  ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // --- The control side ---------------------------------------------------------------------

  // A new run: empties the rings, starts the counts and the stamps afresh, and starts the reader
  // thread (named kReaderThreadName), which queues requests of run.transferSize bytes on every
  // slot and decodes what they bring until it is ended. Tells the life that more sets may come.
  // Returns once the reader has queued its requests (or had one refused), so that a device
  // started next finds them there. False when the system could not start the thread: the stream
  // then is not reading, and the life is told that no more sets can come.
  bool Start(const StreamRun& run);
  // Ends a running reader: clears the stop signal, lets the reader notice within `grace`, aborts
  // the data endpoint so that a reader waiting on an idle device wakes, and joins it.
  void End(std::chrono::milliseconds grace);
  // Joins a reader that ended by itself (a request refused while it primed its slots).
  void ReapEnded();
  // The reader is to run: started, and neither stopped nor ended by itself.
  bool Reading() const { return reading_.load(); }
  // A reader thread exists: running, or ended by itself and not yet reaped. Safe from any thread.
  bool HasReader() const { return hasReader_.load(); }
  // ClearDataFifo's work on the rings: with a reader running, its unread sets are dropped and it
  // goes on; with none, the rings are emptied and the decoder's write position goes back to the
  // rings' start (its channel phase stays). Either way the overwrite count starts again at 0.
  void EmptyRings();
  // ClearDataFifo while the reader runs: the device will answer the clear with a short (often
  // zero-length) transfer, which is then not counted as failed, and the sets after it follow a
  // gap that the stamp line estimates. Called before the clear is sent; ClearNotSent when it
  // could not be.
  void ExpectClearAnswer() { clearAnswersDue_.fetch_add(1); }
  void ClearNotSent() { TakeClearAnswer(); }

  // The rings the stream fills; its index's life takes sets from them.
  RingExchange& Rings() { return rings_; }

  // --- For any thread ----------------------------------------------------------------------

  std::int64_t OverwrittenSets() const { return counters_.overwrittenSets.load(std::memory_order_relaxed); }
  std::int64_t FailedTransfers() const { return counters_.failedTransfers.load(std::memory_order_relaxed); }
  std::int64_t DeviceDroppedSets() const { return stamps_.DeviceDropped(); }
  StampLog::ClockSteps ClockStepsHandedOut() const { return stamps_.StepsHandedOut(); }
  std::int64_t ClippedSamples(int channel) const {
    return counters_.clippedSamples[static_cast<std::size_t>(channel)].load(std::memory_order_relaxed);
  }

 private:
  // One of the requests the reader keeps queued. The completion records are made when the
  // reader starts and live as long as its run: every request is collected before they go.
  struct TransferSlot {
    std::unique_ptr<usb::TransferRecord> completion;
    usb::TransferContext context = nullptr;
    bool outstanding = false;  // queued and not yet collected
  };

  // Everything a run counts and notes starts from nothing.
  void BeginRun(const StreamRun& run);
  // Joins the reader thread, if there is one (the control side's).
  void Join();

  // The reader thread's work.
  void Run();
  bool Prime();
  bool Queue(int s);
  void CollectAndRequeue(int s);
  void Shutdown();
  std::uint8_t* Buffer(int s) { return transferBuffers_[s]; }
  void Decode(int s, int byteCount, std::int64_t arrivalNs);
  void NoteLostTransfer();
  void NoteArrival(std::int64_t arrivalNs);
  bool TakeClearAnswer();
  void MoveToNextSlot() { slotIndex_ = slotIndex_ + 1 == kTransferSlots ? 0 : slotIndex_ + 1; }

  const Environment& environment_;
  StreamRun run_;
  std::shared_ptr<const StampClocks> clocks_;  // the run's

  std::thread reader_;
  // The reader's stop signal: true while it is to run.
  std::atomic<bool> reading_{false};
  // True once the reader has primed its slots (or given up on a refused request).
  std::atomic<bool> primed_{false};
  // True from the reader's start until it is joined: what HasReader tells a thread that does
  // not hold the control lock, which guards `reader_`.
  std::atomic<bool> hasReader_{false};

  // The reader's own.
  std::array<TransferSlot, kTransferSlots> slots_{};
  int slotIndex_ = 0;         // the slot in hand: the one being collected and decoded
  int outstanding_ = 0;       // slots with a request queued
  bool streamEnded_ = false;  // the device refused every request: no more sets can come
  DecoderPosition position_;

  StreamCounters counters_;
  // Clears sent while the reader runs whose answer has not come yet.
  std::atomic<int> clearAnswersDue_{0};

  // Where the sets lie: the log any thread reads, and the reader's own count of them.
  StampLog stamps_;
  StampLine line_{stamps_, 0.0};
  RealtimeOffsetWatch offsetWatch_{stamps_};
  std::int64_t setsWritten_ = 0;   // complete sets the decoder wrote (the next one's ring sequence)
  std::int64_t recordsLost_ = 0;   // records of failed transfers not yet whole sets
  std::int64_t hostLostSets_ = 0;  // sets lost in failed transfers

  // The rings, then one buffer per transfer slot: the 82 MB that cost nothing until touched.
  RingExchange rings_{&stamps_};
  std::uint8_t transferBuffers_[kTransferSlots][kSlotBufferBytes];
};

}  // namespace orvex
