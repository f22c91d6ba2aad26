#include "sim/gaussian_noise.h"

#include <cmath>
#include <numbers>

namespace orvex::sim {
namespace {

// The standard normal distribution's quantile of p (0 < p < 1/2), by bisection on its
// cumulative distribution, which erfc gives to full precision in the lower tail.
double LowerQuantile(double p) {
  double below = -40.0, above = 0.0;
  for (int step = 0; step < 64; ++step) {
    const double middle = 0.5 * (below + above);
    (0.5 * std::erfc(-middle / std::numbers::sqrt2) < p ? below : above) = middle;
  }
  return 0.5 * (below + above);
}

std::array<float, GaussianNoise::kTableSize> MakeTable() {
  constexpr int kHalf = GaussianNoise::kTableSize / 2;
  std::array<double, kHalf> lower{};
  double squares = 0.0;
  for (int i = 0; i < kHalf; ++i) {
    lower[static_cast<std::size_t>(i)] = LowerQuantile((i + 0.5) / GaussianNoise::kTableSize);
    squares += 2.0 * lower[static_cast<std::size_t>(i)] * lower[static_cast<std::size_t>(i)];
  }
  // Symmetric, so the mean is 0; scaled to a standard deviation of exactly 1.
  const double scale = 1.0 / std::sqrt(squares / GaussianNoise::kTableSize);
  std::array<float, GaussianNoise::kTableSize> table{};
  for (int i = 0; i < kHalf; ++i) {
    const auto value = static_cast<float>(lower[static_cast<std::size_t>(i)] * scale);
    table[static_cast<std::size_t>(i)] = value;
    table[static_cast<std::size_t>(GaussianNoise::kTableSize - 1 - i)] = -value;
  }
  return table;
}

}  // namespace

const std::array<float, GaussianNoise::kTableSize>& GaussianNoise::Table() {
  static const std::array<float, kTableSize> table = MakeTable();
  return table;
}

}  // namespace orvex::sim
