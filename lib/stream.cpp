// The reader thread: it keeps the data endpoint's requests queued, one per transfer slot,
// collects them strictly in slot order, decodes each completed one and queues its slot again.
#include "stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "reader_priority.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// How long the reader waits for one slot's request before it gives up on it.
constexpr int kSlotWaitMs = 3'600'000;
constexpr auto kEarlyExitPause = 100ms;
constexpr int kCollectWaitMs = 1000;
constexpr int kCancelWaitMs = 2000;
// A request refused in the main loop while no other one is outstanding (an unplugged device
// refuses them all) costs this pause, so that a reader with nothing to wait for does not hold a
// core until it is stopped.
constexpr auto kRefusedRequestPause = 10ms;

}  // namespace

Stream::Stream(const Environment& environment) noexcept : environment_(environment) {}

void Stream::BeginRun(const StreamRun& run) {
  run_ = run;
  clocks_ = environment_.Clocks();
  position_ = DecoderPosition{};
  slotIndex_ = 0;
  outstanding_ = 0;
  streamEnded_ = false;
  counters_.overwrittenSets.store(0);
  counters_.failedTransfers.store(0);
  for (std::atomic<std::int64_t>& clipped : counters_.clippedSamples) clipped.store(0);
  clearAnswersDue_.store(0);
  setsWritten_ = 0;
  recordsLost_ = 0;
  hostLostSets_ = 0;
  line_.Restart(run.sampleRate);
  rings_.Reset();
  rings_.RestartStamps(offsetWatch_.Restart(*clocks_));
  if (run.clearedWhileSamplingNs != 0) line_.NoteStartBound(run.clearedWhileSamplingNs);
}

bool Stream::Start(const StreamRun& run) {
  BeginRun(run);
  primed_.store(false);
  reading_.store(true);
  run_.life->StreamGoesOn();
  if (!environment_.StartThread(reader_, [this] { Run(); })) {
    reading_.store(false);
    run_.life->StreamEnded();
    return false;
  }
  hasReader_.store(true);
  primed_.wait(false);
  return true;
}

void Stream::End(std::chrono::milliseconds grace) {
  reading_.store(false);
  std::this_thread::sleep_for(grace);
  run_.dataEp->Abort();
  Join();
}

void Stream::ReapEnded() {
  if (!reading_.load()) Join();
}

void Stream::Join() {
  if (!reader_.joinable()) return;
  reader_.join();
  hasReader_.store(false);
}

void Stream::EmptyRings() {
  if (HasReader()) {
    rings_.DropUnread(counters_.overwrittenSets);
    return;
  }
  position_.writePos = 0;  // the channel phase stays: a clear does not move the dealing
  rings_.Reset();
  counters_.overwrittenSets.store(0);
}

// Decodes slot s's records, which arrived at `arrivalNs`. The stamp line (and a step of the
// real-time clock) is noted before a GetAi can take their sets, so that every set taken has its
// stamp. A transfer that brought no record tells the line nothing.
void Stream::Decode(int s, int byteCount, std::int64_t arrivalNs) {
  const std::int64_t completed = DecodeTransfer(Buffer(s), byteCount, run_.channels->ForTransfer(), position_, rings_,
                                                counters_.overwrittenSets, counters_.clippedSamples);
  setsWritten_ += completed;
  offsetWatch_.Look(arrivalNs);
  if (byteCount >= kRecordBytes) NoteArrival(arrivalNs);
  if (completed > 0) rings_.PublishSets(completed);
}

// True when a clear sent while reading still awaited its answer (now taken).
bool Stream::TakeClearAnswer() {
  int due = clearAnswersDue_.load();
  while (due > 0 && !clearAnswersDue_.compare_exchange_weak(due, due - 1)) {
  }
  return due > 0;
}

// A failed transfer lost its requested size in records; the sets they make count in the set
// numbers from the next set on (a set begun before the loss keeps its number).
void Stream::NoteLostTransfer() {
  const int setSize = std::popcount(static_cast<unsigned>(run_.channels->Mask() & 0xFF));
  if (setSize == 0) return;
  recordsLost_ += run_.transferSize / kRecordBytes;
  const std::int64_t lost = recordsLost_ / setSize;
  if (lost == 0) return;
  recordsLost_ -= lost * setSize;
  hostLostSets_ += lost;
  const bool begun = position_.nextChannelBit != 1;
  stamps_.NoteHostLoss(setsWritten_ + (begun ? 1 : 0), hostLostSets_);
}

// The stamp line learns where the stream stood when the transfer just decoded arrived.
void Stream::NoteArrival(std::int64_t arrivalNs) {
  const bool begun = position_.nextChannelBit != 1;
  line_.NoteArrival(setsWritten_ + (begun ? 1 : 0) + hostLostSets_, arrivalNs);
}

void Stream::Run() {
  NameThisThread(kReaderThreadName);
  // The reader handles the transport's events for its own requests while it waits for them (no
  // other thread serves them), so this one thread is all that needs the priority.
  if (run_.realTime) AskForRealTime();
  const bool primed = Prime();
  primed_.store(true);
  primed_.notify_all();
  if (!primed) {
    // A request was refused: nothing will stream. The caller sees the stream not reading, and
    // a GetAi that waits answers at once.
    reading_.store(false);
    run_.life->StreamEnded();
    std::this_thread::sleep_for(kEarlyExitPause);
    Shutdown();
    return;
  }
  slotIndex_ = 0;
  while (reading_.load(std::memory_order_acquire)) {
    CollectAndRequeue(slotIndex_);
    MoveToNextSlot();
  }
  Shutdown();
}

// Cancels every queued request and collects each in slot order (nothing is decoded), then lets
// go of the completion records while the endpoint that made them is certain to exist.
void Stream::Shutdown() {
  run_.dataEp->Abort();
  for (int s = 0; s < kTransferSlots; ++s) {
    TransferSlot& transfer = slots_[s];
    if (!transfer.outstanding) continue;
    if (!run_.dataEp->WaitTransfer(*transfer.completion, kCollectWaitMs)) {
      run_.dataEp->Abort();
      if (run_.dataEp->LastError() == usb::kLastErrorPending) run_.dataEp->WaitTransfer(*transfer.completion, kCancelWaitMs);
    }
    int length = run_.transferSize;
    run_.dataEp->FinishTransfer(Buffer(s), length, *transfer.completion, transfer.context);
    transfer.outstanding = false;
    transfer.context = nullptr;
    --outstanding_;
  }
  for (TransferSlot& transfer : slots_) transfer.completion.reset();
}

// Each slot's buffer is cleared just before its request is queued, so that the first requests
// are queued at once: a device started right after StartRead (at the USB 2.0 limit its FIFO
// holds 4 ms) finds room long before the 16 MB of the largest transfers are cleared.
bool Stream::Prime() {
  run_.dataEp->SetTransferSize(run_.transferSize);
  for (int s = 0; s < kTransferSlots; ++s) slots_[s].completion = run_.dataEp->NewTransferRecord();
  for (int s = 0; s < kTransferSlots; ++s) {
    slotIndex_ = s;
    std::memset(Buffer(s), 0, static_cast<std::size_t>(run_.transferSize));
    if (!Queue(s)) return false;
  }
  return true;
}

// False when the endpoint refused the request; the slot then has none outstanding.
bool Stream::Queue(int s) {
  TransferSlot& transfer = slots_[s];
  transfer.context = run_.dataEp->BeginTransfer(Buffer(s), run_.transferSize, *transfer.completion);
  transfer.outstanding = run_.dataEp->UsbStatus() == 0 && run_.dataEp->DriverStatus() == 0;
  if (transfer.outstanding) ++outstanding_;
  return transfer.outstanding;
}

void Stream::CollectAndRequeue(int s) {
  TransferSlot& transfer = slots_[s];
  if (transfer.outstanding) {
    // When the hour runs out the request may still be outstanding; FinishTransfer then cancels
    // it and waits for it to end, so the slot is free before it is queued again. What it had
    // received is dropped like any failed transfer.
    run_.dataEp->WaitTransfer(*transfer.completion, kSlotWaitMs);
    const std::int64_t arrivalNs = clocks_->MonotonicNs();
    int length = run_.transferSize;
    const bool received = run_.dataEp->FinishTransfer(Buffer(s), length, *transfer.completion, transfer.context);
    transfer.outstanding = false;
    transfer.context = nullptr;
    --outstanding_;
    // A failed request lost whatever it carried; a short one brought less than the device was
    // to send. Both are counted, so that no loss goes unseen; a short one's records still count.
    // The short one that answers a clear of the device's FIFO is no loss of the host's: the sets
    // after it follow the gap the clear made, which the stamp line estimates.
    const bool clearAnswer = received && length < run_.transferSize && TakeClearAnswer();
    if (!clearAnswer && (!received || length < run_.transferSize)) {
      counters_.failedTransfers.fetch_add(1, std::memory_order_relaxed);
    }
    if (received) {
      Decode(s, length, arrivalNs);
    } else {
      NoteLostTransfer();
    }
    if (clearAnswer) line_.NoteGap();
  }
  if (Queue(s)) {
    if (streamEnded_) run_.life->StreamGoesOn();
    streamEnded_ = false;
  } else if (outstanding_ == 0) {
    // Nothing is queued and the device takes no request: no more data can come until it does,
    // so a GetAi that waits for some, or asks for some meanwhile, answers now.
    if (!streamEnded_) run_.life->StreamEnded();
    streamEnded_ = true;
    std::this_thread::sleep_for(kRefusedRequestPause);
  }
}

}  // namespace orvex
