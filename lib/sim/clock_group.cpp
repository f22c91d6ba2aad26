/*
 * Maps steady-clock instants onto a shared time line through an anchor (t0_, tau0_) and a slope,
 * re-anchored by a group's first start or a changed error.
 */
#include "sim/clock_group.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orvex::sim {
namespace {

double Slope(double ppm) { return 1.0 + ppm * 1e-6; }

}  // namespace

double ClockGroup::ErrorPpm() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorPpm_;
}

double ClockGroup::TauAt(Clock::time_point t) const {
  return tau0_ + std::chrono::duration<double>(t - t0_).count() * Slope(errorPpm_);
}

void ClockGroup::SetErrorPpm(double ppm, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ppm == errorPpm_) return;
  // Uses the old error; storing the new one first would rescale time already passed and make the
  // line jump.
  tau0_ = TauAt(now);
  t0_ = now;
  errorPpm_ = ppm;
}

ClockGroup::Start ClockGroup::MemberStarts(Clock::time_point now, std::int64_t offsetNs, double rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double offset = static_cast<double>(offsetNs) * 1e-9;
  if (sampling_++ == 0) {
    t0_ = now;
    tau0_ = offset;
  }
  // The member is already counted here, so it still owes a MemberStops.
  if (!(rate > 0.0)) return {now, errorPpm_};
  // The member's first instant o + k / rate at or after now; a few picoseconds of rounding are
  // not taken for a later instant.
  const double periods = (TauAt(now) - offset) * rate;
  // Offset 0, rate 1000 and tau 0.0025 give 2.5 periods, so k is 3 and set 0 falls at tau 0.003.
  const double k = std::max(0.0, std::ceil(periods - 1e-6));
  const double tauStart = offset + k / rate;
  const auto fromT0 = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((tauStart - tau0_) / Slope(errorPpm_)));
  return {std::max(now, t0_ + fromT0), errorPpm_};
}

void ClockGroup::MemberStops() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sampling_ > 0) --sampling_;
}

}  // namespace orvex::sim
