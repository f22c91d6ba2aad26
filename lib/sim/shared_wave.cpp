/*
 * Turns instants on the real-time clock into signal values. Prepare works out the phase of the
 * first set from its distance to the signal's origin, and Next then only adds a fixed step per
 * set, so Prepare has to come first, and again for any jump in set numbers.
 */
#include "sim/shared_wave.h"

#include <cmath>
#include <numbers>

namespace orvex::sim {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

double Fraction(double periods) { return periods - std::floor(periods); }

}  // namespace

double PeriodFraction(double hz, std::int64_t ns, double seconds) {
  // Whole seconds apart: hz x whole seconds as the rounded product and its exact error (below
  // 2^53 the product's whole periods come off exactly), then the rest.
  std::int64_t whole = ns / kNsPerSecond;
  std::int64_t rest = ns % kNsPerSecond;
  // Division truncates towards zero, so an instant before the origin leaves a negative rest: -1 ns
  // becomes whole -1, rest 999,999,999.
  if (rest < 0) {
    rest += kNsPerSecond;
    --whole;
  }
  const auto wholeSeconds = static_cast<double>(whole);
  const double product = hz * wholeSeconds;
  const double error = std::fma(hz, wholeSeconds, -product);
  return Fraction(Fraction(product) + error + hz * (static_cast<double>(rest) * 1e-9 + seconds));
}

void SharedWave::Prepare(const SharedSignal& signal, const SetInstants& instants, std::int64_t first) {
  signal_ = signal;
  const double rate = instants.rate > 0.0 ? instants.rate : 1.0;
  // Whole periods don't change the value: 2.25 periods per set step by 0.25, so one subtraction in
  // Next is enough to wrap.
  step_ = Fraction(signal.hz / rate);
  phase_ = PeriodFraction(signal.hz, instants.anchorRealtimeNs - signal.originNs,
                          static_cast<double>(first - instants.anchorSet) / rate);
}

double SharedWave::Next() {
  const double phase = phase_;
  phase_ += step_;
  if (phase_ >= 1.0) phase_ -= 1.0;
  switch (signal_.shape) {
    case SharedSignal::Shape::kSine: return std::sin(2.0 * std::numbers::pi * phase);
    case SharedSignal::Shape::kPulses: {
      // At 10 Hz, phase 0.25 is 0.025 s into the pulse; with a width of 0.05 s that is its peak,
      // 1.0.
      const double intoPulse = phase / signal_.hz;  // seconds since the pulse began
      if (intoPulse >= signal_.widthSeconds) return 0.0;
      return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * intoPulse / signal_.widthSeconds));
    }
    case SharedSignal::Shape::kSquarePulses: return phase / signal_.hz < signal_.widthSeconds ? 1.0 : 0.0;
    case SharedSignal::Shape::kNone: break;
  }
  return 0.0;
}

}  // namespace orvex::sim
