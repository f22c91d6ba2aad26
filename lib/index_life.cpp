/*
 * Turns the index's flags into the terms of each take from its rings, and the take's outcome into
 * a result code.
 */
#include "index_life.h"

#include "orvex.h"

namespace orvex {

TakeGate::Terms IndexLife::Gate::Now() const {
  Terms terms;
  terms.refused = life_.closing_.load();
  // The calibration's own takes pass the hold, or it would wait on itself.
  terms.mayTake = taker_ == Taker::kCalibration || !life_.ringsHeldForCalibration_.load();
  terms.moreMayCome = life_.moreSetsMayCome_.load();
  return terms;
}

std::int32_t IndexLife::Take(Taker taker, std::uint32_t count, std::uint8_t mask, float* data, std::int32_t timeoutMs,
                             StampLog::Stamp* stamp) {
  const Gate& gate = taker == Taker::kCalibration ? calibrationsGate_ : callersGate_;
  const RingExchange::Take taken = rings_.TakeSets(count, mask, data, timeoutMs, gate, stamp);
  switch (taken.outcome) {
    case RingExchange::Take::Outcome::kTaken: return taken.freePlaces;
    case RingExchange::Take::Outcome::kRefused: return ORVEX_ERR_NOT_OPEN;
    case RingExchange::Take::Outcome::kNotTaken: break;
  }
  return ORVEX_ERR_TIMEOUT;
}

void IndexLife::MarkClosing() {
  // Stored before the waits end, so that a take woken by it finds its terms refused and answers
  // -4, not -7.
  closing_.store(true);
  rings_.EndWaits();
}

void IndexLife::HoldRingsForCalibration(bool held) {
  ringsHeldForCalibration_.store(held);
  rings_.Recheck();
}

void IndexLife::StreamGoesOn() { moreSetsMayCome_.store(true); }

void IndexLife::StreamEnded() {
  // Cleared first: a take beginning between the two steps would otherwise still expect sets and
  // sit out its time-out.
  moreSetsMayCome_.store(false);
  rings_.EndWaits();
}

}  // namespace orvex
