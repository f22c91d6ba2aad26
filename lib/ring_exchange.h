// The channel rings of one device and the exchange of sample sets through them, between the
// decoder (on the reader thread) and GetAi (on any caller's thread). Only this class reads or
// writes the ring positions, the free and claimed places and the waiting state, all of them
// under its lock:
//
// - The rings hold unread sets in [readPos, write position), free places after them. freeCount
//   counts the free places (the decoder's to write) and claimedSets the ones a GetAi is
//   copying; the rest are unread.
// - Before the decoder writes a transfer it makes sure the places it will write are free. When
//   the rings are full it moves readPos past the oldest unread sets instead (they are lost and
//   counted as overwritten), never over sets being copied: the places a GetAi copies are ones
//   the decoder cannot reach until the copy has ended. So every set handed out is whole and
//   from one instant, and blocks follow each other in time order.
// - GetAi claims its sets (readPos moves past them), copies them without the lock and then
//   gives the places back. Only one copy runs at a time per device; a second GetAi waits.
// - Every set that passes the read position (claimed, overwritten or dropped) is counted, so a
//   claim knows where its block lies among the sets the stream has written (its ring sequence).
//   The stream's stamp log (stamp_log.h) is attached here, and a claim looks its block up in it
//   while it holds the lock, so the stamp is that of the block it takes.
// - Events that end a wait (stop, clear, the end of the stream, close) wake every waiting
//   GetAi at once. While no more sets can come (no reader runs, or its device refuses every
//   request), a GetAi that the buffered sets cannot satisfy does not wait at all.
//
// The lock is the ring lock of the lock table (device_table.h): nothing else is taken under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capacities.h"
#include "protocol.h"
#include "stamp_log.h"

namespace orvex {

class RingExchange {
 public:
  // The values and marks stay as the device record's allocation left them (zero-filled, so the
  // rings cost nothing until touched); the rings count as empty.
  RingExchange() noexcept {}
  RingExchange(const RingExchange&) = delete;
  RingExchange& operator=(const RingExchange&) = delete;

  // --- The decoder's side -----------------------------------------------------------------

  // Channel k's ring of kRingLength values in volts, and the channels each place's set carries
  // (the channel mask of the transfer that wrote it last; 0, none, before any). The decoder
  // writes both at the places it has made free; GetAi reads them at the places it copies.
  float* Ring(int channel) { return values_[channel]; }
  std::uint8_t* CarriedChannels() { return setChannels_; }
  // True when `places` places are free already. Only the decoder takes free places, so a true
  // answer holds until it writes.
  bool HasFree(std::int32_t places) const { return places <= freeCount_.load(std::memory_order_acquire); }
  // Makes the next `places` ring places from the write position on free for the decoder: when
  // fewer are free, the oldest unread sets give way (added to `overwritten` under the lock);
  // when those are being copied, it waits until the copy has ended.
  void ReservePlaces(std::int32_t places, std::atomic<std::int64_t>& overwritten);
  // Publishes `sets` complete sets, written into reserved places, and wakes a GetAi that waits
  // for that many.
  void PublishSets(std::int64_t sets);

  // --- The caller's side ------------------------------------------------------------------

  // Who asks: a caller of GetAi, or the index's own calibration (which owns the rings meanwhile).
  enum class Taker { kCaller, kCalibration };

  // GetAi's work: waits up to timeoutMs for `count` sets (compared unsigned; sets already there
  // are taken whatever the time-out), copies them into data as GetAi lays them out (NaN for a
  // channel a set does not carry) and gives their places back. Returns freeCount afterwards; -7
  // when the sets did not come in time, when a stop, clear or the end of the stream ended the
  // wait, or at once when they are not there and no more can come; -4 once the index is closing.
  // With `stamp`, a successful call also tells where its block lies, as the attached stamp log
  // says (for a count of 0: where the next set lies; without a log, the ring sequence alone).
  std::int32_t TakeSets(std::uint32_t count, std::uint8_t mask, float* data, std::int32_t timeoutMs,
                        Taker taker = Taker::kCaller, StampLog::Stamp* stamp = nullptr);

  // --- The control side (under the index's control lock) ----------------------------------

  // Ends every wait in TakeSets at once (it answers -7, or -4 once closing).
  void EndWaits();
  // A reader starts, or its device takes requests again: more sets may come.
  void StreamGoesOn();
  // No more sets can come (the reader stops or has ended, or its device refuses every request):
  // ends every wait, and a later TakeSets that the buffered sets cannot satisfy answers at once.
  void StreamEnded();
  // Marks the rings closing and ends every wait (the waiters answer -4). CloseDevice's first
  // step, taken without the control lock.
  void MarkClosing();
  bool Closing() const { return closing_.load(); }
  // Drops every unread set (the decoder may be running) and zeroes `overwritten` under the lock.
  void DropUnread(std::atomic<std::int64_t>& overwritten);
  // With no decoder running: empty rings with the read position at place 0 (the unread sets
  // count as passed by it).
  void Reset();
  // The log that maps the ring sequence of the sets written from now on to set numbers and time
  // (the stream's; null: none). The next set written has ring sequence 0 (sets still unread
  // count below it). Set before a decoder writes.
  void AttachStamps(std::shared_ptr<StampLog> stamps);
  // A calibration takes the rings for itself (true) or gives them back (false).
  void OwnForCalibration(bool owned);

  // --- For the test seam (testing/seam.h) --------------------------------------------------

  struct Look {
    std::int32_t readPos = 0;
    std::int32_t freeCount = 0;
    std::int32_t unread = 0;
    int sleepingCalls = 0;
  };
  Look LookInside();
  // With no decoder running and no copy: `unread` sets from place `readPos` on.
  void Arrange(std::int32_t readPos, std::int32_t unread);

 private:
  using Lock = std::unique_lock<std::mutex>;

  std::int32_t UnreadSets() const;
  void StoreFree(std::int32_t free);
  void EndWaitsLocked();
  void AwaitNoCopy(Lock& lock);
  void CopySets(std::uint8_t mask, std::int32_t from, std::int32_t count, float* data) const;
  void CopyPiece(std::uint8_t mask, std::int32_t from, std::int32_t length, float* data, std::int32_t count,
                 std::int32_t offset) const;

  std::mutex lock_;  // lock 10 of the lock table (device_table.h)
  // Ring places that hold no complete unread set and are not being copied: kRingLength when the
  // rings are empty, from the moment the record exists. Changed only under the lock; the decoder
  // also reads it without (HasFree).
  std::atomic<std::int32_t> freeCount_{kRingLength};
  // The place of the oldest unread set, 0 to kRingLength - 1, and its ring sequence: how many
  // sets have passed the read position since the stamp log was attached (less the unread sets
  // there were then).
  std::int32_t readPos_ = 0;
  std::int64_t readSet_ = 0;
  std::shared_ptr<StampLog> stamps_;
  // Sets a GetAi is copying right now (the ones just before readPos); 0 when none is.
  std::int32_t claimedSets_ = 0;
  // Counts the events that end every wait in TakeSets (stop, clear, end of the stream, close).
  std::uint64_t waitEndings_ = 0;
  // More sets may come: a reader runs and its device takes requests.
  bool moreSetsMayCome_ = false;
  // Set once CloseDevice has begun: every TakeSets answers -4, a calibration stops at its next
  // step.
  std::atomic<bool> closing_{false};
  // A calibration runs: the rings are its own, other TakeSets calls wait.
  bool calibrationOwnsRings_ = false;
  // TakeSets calls asleep, and the fewest sets one of them waits for (the decoder's wake-up bar).
  int sleepingCalls_ = 0;
  std::uint32_t setsAwaited_ = 0;
  std::condition_variable setsPublished_;  // TakeSets waits here
  std::condition_variable claimEnded_;     // the decoder and the clears wait here for a copy to end

  // The marks first, so that the rings end where the record's transfer buffers begin.
  std::uint8_t setChannels_[kRingLength];
  float values_[kChannels][kRingLength];
};

}  // namespace orvex
