// A channel's sine, sampled on the sample clock: sin(2 pi hz n / rate) for set n, at the cost of
// a few multiplications per value.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace orvex::sim {

class SineWave {
 public:
  // Readies the values of sets first, first + 1, ...: goes on where the last run stopped when it
  // stopped at set `first` with the same frequency and rate, else starts afresh.
  void Prepare(double hz, double rate, std::int64_t first);

  // The value of the next set.
  double Next() {
    const double value = sin_;
    // This set's vector, turned by two sets' angle, becomes the one after the next.
    const double afterNextSin = sin_ * twoStepsCos_ + cos_ * twoStepsSin_;
    const double afterNextCos = cos_ * twoStepsCos_ - sin_ * twoStepsSin_;
    sin_ = nextSin_;
    cos_ = nextCos_;
    nextSin_ = afterNextSin;
    nextCos_ = afterNextCos;
    ++next_;
    if (--untilRestart_ == 0) Restart();
    return value;
  }

 private:
  // Values come from two unit vectors, the next set's and the one after, each turned by two
  // sets' angle when it has served, so that consecutive values do not wait for each other. Every
  // kRestartSets sets they are set afresh from the set number, so rounding never builds up and
  // the sine stays exact to the sample clock however long the stream.
  static constexpr int kRestartSets = 4096;

  void Restart() {
    const double seconds = rate_ > 0.0 ? static_cast<double>(next_) / rate_ : 0.0;
    const double angle = AngleOf(hz_ * seconds);
    sin_ = std::sin(angle);
    cos_ = std::cos(angle);
    nextSin_ = sin_ * stepCos_ + cos_ * stepSin_;
    nextCos_ = cos_ * stepCos_ - sin_ * stepSin_;
    untilRestart_ = kRestartSets;
  }

  // The angle of a number of periods, whole periods taken off first.
  static double AngleOf(double periods) { return 2.0 * std::numbers::pi * (periods - std::floor(periods)); }

  double hz_ = 0.0, rate_ = 0.0;
  std::int64_t next_ = -1;  // the set Next gives next; -1: nothing prepared
  double stepSin_ = 0.0, stepCos_ = 1.0;          // one set's angle
  double twoStepsSin_ = 0.0, twoStepsCos_ = 1.0;  // two sets' angle
  double sin_ = 0.0, cos_ = 1.0;          // set next_
  double nextSin_ = 0.0, nextCos_ = 1.0;  // set next_ + 1
  int untilRestart_ = 0;
};

}  // namespace orvex::sim
