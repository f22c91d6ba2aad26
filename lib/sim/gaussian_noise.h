// The virtual device's measurement noise: standard normal values at a few nanoseconds each.
//
// A table of 256 values, the normal distribution's quantiles at the middles of 256 equal slices
// of probability (scaled so that the table's standard deviation is exactly 1; it is symmetric,
// so its mean is 0), walked in random order by a splitmix64 stream: each value is the sum of two
// entries that the stream's next two bytes pick, over the square root of 2. Each value is thus an
// independent draw of mean 0 and standard deviation 1 whose distribution, the sum of two
// finely stepped normal ones, is the normal distribution to within 65,536 steps, clipped at
// about 4.1 standard deviations. The table is 1 KB, so it stays in the cache of a reader that
// wakes a few hundred times a second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::sim {

class GaussianNoise {
 public:
  static constexpr int kTableBits = 8;
  static constexpr int kTableSize = 1 << kTableBits;

  explicit GaussianNoise(std::uint64_t seed) : state_(seed) {}

  // The next normal value of mean 0 and standard deviation `scale`, from `scaled`, a copy of
  // Table() whose every entry is multiplied by scale / sqrt(2) (see Scale): one addition per value.
  double NextScaled(const std::array<double, kTableSize>& scaled) {
    const Picks picks = Pick();
    return scaled[picks.first] + scaled[picks.second];
  }

  // What NextScaled takes for `scale`.
  static void Scale(double scale, std::array<double, kTableSize>& scaled) {
    for (std::size_t i = 0; i < scaled.size(); ++i) scaled[i] = static_cast<double>(Table()[i]) * (scale * kHalfSqrt2);
  }

  // The quantile table, made once per process.
  static const std::array<float, kTableSize>& Table();

 private:
  struct Picks {
    std::size_t first, second;
  };

  // Two table places from the next two bytes of the stream.
  Picks Pick() {
    if (bitsLeft_ < 2 * kTableBits) {
      bits_ = NextRandom();
      bitsLeft_ = 64;
    }
    const Picks picks{static_cast<std::size_t>(bits_ & (kTableSize - 1)),
                      static_cast<std::size_t>(bits_ >> kTableBits & (kTableSize - 1))};
    bits_ >>= 2 * kTableBits;
    bitsLeft_ -= 2 * kTableBits;
    return picks;
  }

  // splitmix64: fast, deterministic per device, statistically sound for measurement noise.
  std::uint64_t NextRandom() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  static constexpr double kHalfSqrt2 = 0.70710678118654752440;  // 1 / sqrt(2)

  std::uint64_t state_;
  std::uint64_t bits_ = 0;
  int bitsLeft_ = 0;
};

}  // namespace orvex::sim
