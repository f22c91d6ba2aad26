/*
 * Continues or restarts a sine for a run, recomputing the turning angles only when frequency or
 * rate changes.
 */
#include "sim/sine_wave.h"

namespace orvex::sim {

void SineWave::Prepare(double hz, double rate, std::int64_t first) {
  const bool sameWave = hz == hz_ && rate == rate_;
  if (sameWave && first == next_) return;
  if (!sameWave) {
    hz_ = hz;
    rate_ = rate;
    const double stepAngle = rate > 0.0 ? AngleOf(hz / rate) : 0.0;
    stepSin_ = std::sin(stepAngle);
    stepCos_ = std::cos(stepAngle);
    // Double-angle identities spare a second pair of sine and cosine calls.
    twoStepsSin_ = 2.0 * stepSin_ * stepCos_;
    twoStepsCos_ = stepCos_ * stepCos_ - stepSin_ * stepSin_;
  }
  next_ = first;
  Restart();
}

}  // namespace orvex::sim
