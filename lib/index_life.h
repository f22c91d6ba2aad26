// The life of an open index beyond its settings: whether it is closing, whether a calibration
// runs on it (and holds its rings), and whether its stream may still bring sets. It decides, for
// every take of sets from the index's rings (GetAi's and the calibration's), whether the take may
// wait, may take or is refused; the rings (ring_exchange.h) only hand the sets out. Every change
// ends or rechecks the waits on the rings, so that no waiting take misses it.
//
// The device holds its life (device.h) from its open, which makes it open, until CloseDevice has
// released it: closing from CloseDevice's first step, which needs no control lock. The flags are
// atomics, read by any thread; the rings read them under the ring lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ring_exchange.h"
#include "stamp_log.h"

namespace orvex {

class IndexLife {
 public:
  explicit IndexLife(RingExchange& rings) noexcept : rings_(rings) {}
  IndexLife(const IndexLife&) = delete;
  IndexLife& operator=(const IndexLife&) = delete;

  // Who takes sets: a caller of GetAi, or the index's own calibration.
  enum class Taker { kCaller, kCalibration };

  // A take of `count` sets of the channels in `mask` into `data` (as GetAi lays them out), waiting
  // up to timeoutMs (ring_exchange.h). Returns the free ring places afterwards; -4 once the index
  // is closing; -7 when the sets did not come in time, when a stop, clear or the end of the stream
  // ended the wait, or at once when they are not there and no more can come. A caller's take
  // waits while a calibration holds the rings, and answers -7 when the wait ends so.
  std::int32_t Take(Taker taker, std::uint32_t count, std::uint8_t mask, float* data, std::int32_t timeoutMs,
                    StampLog::Stamp* stamp = nullptr);

  // CloseDevice's first step, taken without the control lock: every take answers -4 from now on
  // (the waiting ones at once), and a calibration stops at its next step.
  void MarkClosing();
  bool Closing() const { return closing_.load(); }

  // A CalibrateAi begins: false when one runs on the index already. EndCalibration when it ends.
  bool BeginCalibration() { return !calibrating_.exchange(true); }
  void EndCalibration() { calibrating_.store(false); }
  bool Calibrating() const { return calibrating_.load(); }
  // While held, the rings are the calibration's: a caller's take waits.
  void HoldRingsForCalibration(bool held);

  // The stream's reader starts, or its device takes requests again: more sets may come.
  void StreamGoesOn();
  // No more sets can come (the reader stops or has ended, or its device refuses every request):
  // every wait ends, and a take the unread sets cannot satisfy answers at once.
  void StreamEnded();
  bool MoreSetsMayCome() const { return moreSetsMayCome_.load(); }

 private:
  class Gate final : public TakeGate {
   public:
    Gate(const IndexLife& life, Taker taker) : life_(life), taker_(taker) {}
    Terms Now() const override;

   private:
    const IndexLife& life_;
    Taker taker_;
  };

  RingExchange& rings_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> calibrating_{false};
  std::atomic<bool> ringsHeldForCalibration_{false};
  std::atomic<bool> moreSetsMayCome_{false};
  const Gate callersGate_{*this, Taker::kCaller};
  const Gate calibrationsGate_{*this, Taker::kCalibration};
};

}  // namespace orvex
