// The channel rings of one stream and the exchange of sample sets through them, between the
// decoder (on the reader thread) and whoever takes sets (GetAi on any caller's thread, or the
// index's calibration). Only this class reads or writes the ring positions, the free and claimed
// places and the waiting state, all of them under its lock. It hands out sets and nothing else:
// whether a take may wait, may take or is refused is the take's gate's to say (for an index,
// its life: index_life.h).
//
// - The rings hold unread sets in [readPos, write position), free places after them. freeCount
//   counts the free places (the decoder's to write) and claimedSets the ones a take is copying;
//   the rest are unread.
// - Before the decoder writes a transfer it makes sure the places it will write are free. When
//   the rings are full it moves readPos past the oldest unread sets instead (they are lost and
//   counted as overwritten), never over sets being copied: the places a take copies are ones
//   the decoder cannot reach until the copy has ended. So every set handed out is whole and
//   from one instant, and blocks follow each other in time order.
// - A take claims its sets (readPos moves past them), copies them without the lock and then
//   gives the places back. Only one copy runs at a time; a second take waits.
// - Every set that passes the read position (claimed, overwritten or dropped) is counted, so a
//   claim knows where its block lies among the sets the stream has written (its ring sequence).
//   The stream's stamp log (stamp_log.h), given at construction, is looked up by a claim while
//   it holds the lock, so the stamp is that of the block it takes.
// - EndWaits ends every wait at once (a stop, a clear, the end of the stream, a close); Recheck
//   makes the waiting takes ask their gates again.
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

// What, beside its sets, decides a take: asked under the ring lock, by the take while it waits
// and once more before it takes. Whoever changes an answer calls EndWaits or Recheck afterwards,
// so that no waiting take misses the change.
class TakeGate {
 public:
  struct Terms {
    bool refused = false;     // the take answers now, taking nothing (the index is closing)
    bool mayTake = true;      // the sets are this taker's now; if not, it waits for them to be
    bool moreMayCome = true;  // sets may still be published: a take the unread sets cannot
                              // satisfy waits for them; if not, it answers at once
  };
  virtual Terms Now() const = 0;

 protected:
  ~TakeGate() = default;
};

class RingExchange {
 public:
  // The values and marks stay as the stream's allocation left them (zero-filled, so the rings
  // cost nothing until touched); the rings count as empty. A claim looks its stamp up in
  // `stamps` (null: none, a stamp is then the ring sequence alone), which outlives the rings.
  explicit RingExchange(StampLog* stamps) noexcept : stamps_(stamps) {}
  RingExchange(const RingExchange&) = delete;
  RingExchange& operator=(const RingExchange&) = delete;

  // Asks the system to back the rings with huge pages. The rings are first written while
  // streaming: in 4 KB pages that is a page fault every 1,024 values, a good part of a paced
  // stream's CPU time; in huge pages one every 512 K. Only advice: where the system does not take
  // it nothing changes, and untouched rings still cost nothing.
  void AdviseHugePages();

  // --- The decoder's side -----------------------------------------------------------------

  // Channel k's ring of kRingLength values in volts, and the channels each place's set carries
  // (the channel mask of the transfer that wrote it last; 0, none, before any). The decoder
  // writes both at the places it has made free; a take reads them at the places it copies.
  float* Ring(int channel) { return values_[channel]; }
  std::uint8_t* CarriedChannels() { return setChannels_; }
  // True when `places` places are free already. Only the decoder takes free places, so a true
  // answer holds until it writes.
  bool HasFree(std::int32_t places) const { return places <= freeCount_.load(std::memory_order_acquire); }
  // Makes the next `places` ring places from the write position on free for the decoder: when
  // fewer are free, the oldest unread sets give way (added to `overwritten` under the lock);
  // when those are being copied, it waits until the copy has ended.
  void ReservePlaces(std::int32_t places, std::atomic<std::int64_t>& overwritten);
  // Publishes `sets` complete sets, written into reserved places, and wakes a take that waits
  // for that many.
  void PublishSets(std::int64_t sets);

  // --- The takers' side -------------------------------------------------------------------

  struct Take {
    enum class Outcome {
      kTaken,     // the sets are copied: freePlaces is the free places afterwards
      kRefused,   // the gate refused the take
      kNotTaken,  // the sets did not come in time, a wait ending ended the wait, or they are not
                  // there and no more can come (or they were not the taker's to take)
    };
    Outcome outcome = Outcome::kNotTaken;
    std::int32_t freePlaces = 0;
  };
  // Waits up to timeoutMs for `count` sets (compared unsigned; sets already there are taken
  // whatever the time-out), as long as `gate` lets it, copies them into data as GetAi lays them
  // out (NaN for a channel a set does not carry) and gives their places back. With `stamp`, a
  // taken block also tells where it lies, as the stamp log says (for a count of 0: where the
  // next set lies).
  Take TakeSets(std::uint32_t count, std::uint8_t mask, float* data, std::int32_t timeoutMs, const TakeGate& gate,
                StampLog::Stamp* stamp = nullptr);
  // Takes asleep in their wait right now.
  int SleepingTakes();

  // --- The control side (under the index's control lock) ----------------------------------

  // Ends every wait in TakeSets at once: each asks its gate once more and takes what is there,
  // if it may, or answers.
  void EndWaits();
  // The gates' answers changed: the waiting takes ask them again, and wait on if they may.
  void Recheck();
  // Drops every unread set (the decoder may be running) and zeroes `overwritten` under the lock.
  void DropUnread(std::atomic<std::int64_t>& overwritten);
  // With no decoder running: empty rings with the read position at place 0 (the unread sets
  // count as passed by it).
  void Reset();
  // With no decoder running, at a stream's start: the stamp log begins afresh (stamp_log.h, with
  // the real-time offset given), and the next set written has ring sequence 0 (sets still
  // unread count below it). Under the lock, so that no claim looks into the log meanwhile.
  void RestartStamps(std::int64_t realtimeOffsetNs);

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
  // rings are empty, from the moment they exist. Changed only under the lock; the decoder also
  // reads it without (HasFree).
  std::atomic<std::int32_t> freeCount_{kRingLength};
  // The place of the oldest unread set, 0 to kRingLength - 1, and its ring sequence: how many
  // sets have passed the read position since the stamps were last restarted (less the unread
  // sets there were then).
  std::int32_t readPos_ = 0;
  std::int64_t readSet_ = 0;
  StampLog* const stamps_;
  // Sets a take is copying right now (the ones just before readPos); 0 when none is.
  std::int32_t claimedSets_ = 0;
  // Counts the EndWaits calls: each ends every wait under way.
  std::uint64_t waitEndings_ = 0;
  // Takes asleep, and the fewest sets one of them waits for (the decoder's wake-up bar).
  int sleepingCalls_ = 0;
  std::uint32_t setsAwaited_ = 0;
  std::condition_variable setsPublished_;  // TakeSets waits here
  std::condition_variable claimEnded_;     // the decoder and the clears wait here for a copy to end

  // The marks first, so that the rings end where the stream's transfer buffers begin.
  std::uint8_t setChannels_[kRingLength];
  float values_[kChannels][kRingLength];
};

}  // namespace orvex
