#include "sync_offset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orvex::tool {

namespace {

// The coarse pass keeps to about this many lags each side; the lags are block sums of as many
// sets as that takes.
constexpr std::int64_t kCoarseLags = 128;
// Each finer pass sums blocks this many times smaller, around the last pass's peak.
constexpr std::int64_t kFinerBy = 4;
// Too few samples to tell a shape by.
constexpr std::size_t kFewestSets = 8;
// Below this normalised correlation the two do not carry one signal.
constexpr double kLeastCorrelation = 0.5;
// A second peak, past a dip below half the best, that comes this close to it makes the lag
// ambiguous.
constexpr double kRivalShare = 0.9;
// How smooth a series is at its rate, from its autocorrelation A at lags 0, 1 and 2:
// (A0 - A2) / (A0 - A1) is 4 where the signal changes slowly from sample to sample (a parabola's
// peak) and 2 where it steps between two samples (a corner). At 2.5 or more the parabola's error
// stays below 0.07 samples (raised-cosine pulses four samples wide or wider, sines); below, what
// happens between two samples is not seen.
constexpr double kSmoothShape = 2.5;
constexpr double kSmoothResolution = 0.1;  // samples
constexpr double kSharpResolution = 1.0;   // samples

// A series with its mean taken out and lost sets at 0, and which sets were there.
struct Centred {
  std::vector<double> values;
  std::vector<bool> present;
};

Centred Centre(const PlacedSeries& series) {
  Centred centred{std::vector<double>(series.count, 0.0), std::vector<bool>(series.count, false)};
  double sum = 0.0;
  std::size_t present = 0;
  for (std::size_t i = 0; i < series.count; ++i) {
    const float value = series.values[i];
    if (!std::isfinite(value)) continue;
    sum += value;
    ++present;
    centred.present[i] = true;
  }
  const double mean = present > 0 ? sum / static_cast<double>(present) : 0.0;
  for (std::size_t i = 0; i < series.count; ++i) {
    if (centred.present[i]) centred.values[i] = static_cast<double>(series.values[i]) - mean;
  }
  return centred;
}

// `other` resampled at the reference's placed instants k x period from `firstNs` on the common
// axis, k from `firstK` (a Catmull-Rom cubic through the four sets around each instant); where
// any of the four is missing, the instant has no value.
struct Resampled {
  std::vector<double> values;
  std::vector<bool> present;
  std::int64_t firstK = 0;
  double At(std::int64_t k) const { return values[static_cast<std::size_t>(k - firstK)]; }
  bool Has(std::int64_t k) const { return present[static_cast<std::size_t>(k - firstK)]; }
};

Resampled Resample(const Centred& other, const PlacedSeries& otherSeries, double startNs, double periodNs,
                   std::int64_t firstK, std::size_t count) {
  Resampled resampled{std::vector<double>(count, 0.0), std::vector<bool>(count, false), firstK};
  const auto sets = static_cast<std::int64_t>(other.values.size());
  for (std::size_t j = 0; j < count; ++j) {
    const double placedNs = startNs + static_cast<double>(firstK + static_cast<std::int64_t>(j)) * periodNs;
    const double x = placedNs * otherSeries.rate * 1e-9;
    const double whole = std::floor(x);
    if (!(whole >= 1.0 && whole < static_cast<double>(sets - 2))) continue;
    const auto i = static_cast<std::int64_t>(whole);
    bool all = true;
    for (std::int64_t n = i - 1; n <= i + 2; ++n) all = all && other.present[static_cast<std::size_t>(n)];
    if (!all) continue;
    const double t = x - whole;
    const double p0 = other.values[static_cast<std::size_t>(i - 1)], p1 = other.values[static_cast<std::size_t>(i)];
    const double p2 = other.values[static_cast<std::size_t>(i + 1)], p3 = other.values[static_cast<std::size_t>(i + 2)];
    resampled.values[j] = 0.5 * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                                 (3.0 * (p1 - p2) + p3 - p0) * t * t * t);
    resampled.present[j] = true;
  }
  return resampled;
}

// How finely a series can place its signal, in its own samples.
double ResolutionSets(const Centred& series) {
  double a[3] = {0.0, 0.0, 0.0};
  for (std::size_t lag = 0; lag < 3; ++lag) {
    for (std::size_t i = 0; i + lag < series.values.size(); ++i) a[lag] += series.values[i] * series.values[i + lag];
  }
  const double drop1 = a[0] - a[1], drop2 = a[0] - a[2];
  return drop1 > 0.0 && drop2 >= kSmoothShape * drop1 ? kSmoothResolution : kSharpResolution;
}

// sum over i of reference[i] x other at i + lag.
double CorrelationAt(const Centred& reference, const Resampled& other, std::int64_t lag) {
  double sum = 0.0;
  const auto count = static_cast<std::int64_t>(reference.values.size());
  for (std::int64_t i = 0; i < count; ++i) sum += reference.values[static_cast<std::size_t>(i)] * other.At(i + lag);
  return sum;
}

// The correlation of block sums of `blockSets` sets at the lags of whole blocks from
// `fromBlock` to `toBlock`: reference block b (sets b x blockSets on) against other's sets from
// (b + lag) x blockSets on.
std::vector<double> BlockCorrelation(const Centred& reference, const Resampled& other, std::int64_t blockSets,
                                     std::int64_t fromBlock, std::int64_t toBlock) {
  const auto count = static_cast<std::int64_t>(reference.values.size());
  const std::int64_t blocks = (count + blockSets - 1) / blockSets;
  std::vector<double> referenceSums(static_cast<std::size_t>(blocks), 0.0);
  for (std::int64_t i = 0; i < count; ++i) {
    referenceSums[static_cast<std::size_t>(i / blockSets)] += reference.values[static_cast<std::size_t>(i)];
  }
  // Other's block j covers sets (j + fromBlock) x blockSets on.
  const std::int64_t otherBlocks = blocks + toBlock - fromBlock;
  std::vector<double> otherSums(static_cast<std::size_t>(otherBlocks), 0.0);
  for (std::int64_t j = 0; j < otherBlocks; ++j) {
    const std::int64_t from = (j + fromBlock) * blockSets;
    for (std::int64_t k = from; k < from + blockSets; ++k) otherSums[static_cast<std::size_t>(j)] += other.At(k);
  }
  std::vector<double> correlation(static_cast<std::size_t>(toBlock - fromBlock + 1), 0.0);
  for (std::int64_t lag = fromBlock; lag <= toBlock; ++lag) {
    double sum = 0.0;
    for (std::int64_t b = 0; b < blocks; ++b) {
      sum += referenceSums[static_cast<std::size_t>(b)] * otherSums[static_cast<std::size_t>(b + lag - fromBlock)];
    }
    correlation[static_cast<std::size_t>(lag - fromBlock)] = sum;
  }
  return correlation;
}

// Whether another peak, past a dip below half the best, comes close to the best one.
bool HasRival(const std::vector<double>& correlation, std::size_t best) {
  const double peak = correlation[best];
  for (const int direction : {-1, 1}) {
    bool dipped = false;
    for (auto i = static_cast<std::int64_t>(best) + direction;
         i >= 0 && i < static_cast<std::int64_t>(correlation.size()); i += direction) {
      const double value = correlation[static_cast<std::size_t>(i)];
      dipped = dipped || value < 0.5 * peak;
      if (dipped && value >= kRivalShare * peak) return true;
    }
  }
  return false;
}

std::size_t BestOf(const std::vector<double>& values) {
  return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

// The normalised correlation at `lag`, over the sets both have, and the standard error in samples
// the noise gives a lag estimate of `lag` + `fraction` (the residual after the reference, scaled
// and shifted by the fraction, is taken from the other).
struct Fit {
  double correlation = 0.0;
  double lagErrorSets = 0.0;
};

Fit FitAt(const Centred& reference, const Resampled& other, std::int64_t lag, double fraction) {
  double cross = 0.0, referenceEnergy = 0.0, otherEnergy = 0.0;
  const auto count = static_cast<std::int64_t>(reference.values.size());
  for (std::int64_t i = 0; i < count; ++i) {
    if (!reference.present[static_cast<std::size_t>(i)] || !other.Has(i + lag)) continue;
    const double r = reference.values[static_cast<std::size_t>(i)], o = other.At(i + lag);
    cross += r * o;
    referenceEnergy += r * r;
    otherEnergy += o * o;
  }
  Fit fit;
  if (referenceEnergy <= 0.0 || otherEnergy <= 0.0) return fit;
  fit.correlation = cross / std::sqrt(referenceEnergy * otherEnergy);
  const double gain = cross / referenceEnergy;
  double residualEnergy = 0.0, slopeEnergy = 0.0;
  std::size_t used = 0;
  for (std::int64_t i = 1; i + 1 < count; ++i) {
    const auto n = static_cast<std::size_t>(i);
    if (!reference.present[n - 1] || !reference.present[n] || !reference.present[n + 1] || !other.Has(i + lag)) continue;
    const double slope = 0.5 * (reference.values[n + 1] - reference.values[n - 1]);
    const double residual = other.At(i + lag) - gain * (reference.values[n] - fraction * slope);
    residualEnergy += residual * residual;
    slopeEnergy += slope * slope;
    ++used;
  }
  if (used == 0 || slopeEnergy <= 0.0 || gain == 0.0) return fit;
  const double noise = std::sqrt(residualEnergy / static_cast<double>(used));
  fit.lagErrorSets = noise / (std::fabs(gain) * std::sqrt(slopeEnergy));
  return fit;
}

}  // namespace

SyncOffset MeasureSyncOffset(const PlacedSeries& reference, const PlacedSeries& other, double spanNs) {
  SyncOffset result;
  if (reference.count < kFewestSets || other.count < kFewestSets || !(reference.rate > 0.0) || !(other.rate > 0.0) ||
      !(spanNs > 0.0) || !std::isfinite(spanNs)) {
    return result;
  }
  const double periodNs = 1e9 / reference.rate;
  std::int64_t lags = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(spanNs / periodNs)));
  // The coarsest blocks: a power of kFinerBy, so that every finer size divides it.
  std::int64_t blockSets = 1;
  while (blockSets * kCoarseLags < lags) blockSets *= kFinerBy;
  lags = (lags + blockSets - 1) / blockSets * blockSets;

  const Centred centredReference = Centre(reference);
  const Centred centredOther = Centre(other);
  // The reference's instants on other's own placement: 0 is other's first set.
  const double startNs = static_cast<double>(reference.firstNs - other.firstNs);
  const auto count = static_cast<std::int64_t>(reference.count);
  const std::int64_t firstK = -lags - 1;
  const Resampled resampled = Resample(centredOther, other, startNs, periodNs, firstK,
                                       static_cast<std::size_t>(count + 2 * lags + 2 + blockSets));

  // The lags to look at closely: all of them, or those around the peak of ever finer block
  // sums, each a quarter of the last, from the coarsest (about kCoarseLags each side) down.
  // A rival peak makes the lag ambiguous, unless the two do not look alike at the best one
  // either (noise has many peaks): then there is no signal.
  bool ambiguous = false;
  std::int64_t from = -lags, to = lags;
  if (blockSets > 1) {
    const std::vector<double> coarse = BlockCorrelation(centredReference, resampled, blockSets, from / blockSets,
                                                        to / blockSets);
    const std::size_t best = BestOf(coarse);
    ambiguous = HasRival(coarse, best);
    std::int64_t centre = (from / blockSets + static_cast<std::int64_t>(best)) * blockSets;
    for (std::int64_t previous = blockSets, finer = blockSets / kFinerBy; previous > 1;
         previous = finer, finer /= kFinerBy) {
      from = std::max(-lags, centre - 2 * previous);
      to = std::min(lags, centre + 2 * previous);
      if (finer <= 1) break;
      const std::vector<double> level = BlockCorrelation(centredReference, resampled, finer, from / finer, to / finer);
      centre = (from / finer + static_cast<std::int64_t>(BestOf(level))) * finer;
    }
  }
  // One more each side, for the parabola.
  std::vector<double> fine(static_cast<std::size_t>(to - from + 3));
  for (std::int64_t lag = from - 1; lag <= to + 1; ++lag) {
    fine[static_cast<std::size_t>(lag - from + 1)] = CorrelationAt(centredReference, resampled, lag);
  }
  const std::vector<double> searched(fine.begin() + 1, fine.end() - 1);
  const std::size_t best = BestOf(searched);
  if (blockSets == 1) ambiguous = HasRival(searched, best);
  const std::int64_t lag = from + static_cast<std::int64_t>(best);
  const double* c = &fine[best + 1];  // c[-1] to c[1] around the peak
  if (!(c[0] > 0.0)) return result;
  const double curvature = c[-1] - 2.0 * c[0] + c[1];
  const double fraction = curvature < 0.0 ? std::clamp(0.5 * (c[-1] - c[1]) / curvature, -0.5, 0.5) : 0.0;
  const Fit fit = FitAt(centredReference, resampled, lag, fraction);
  if (fit.correlation < kLeastCorrelation) return result;
  if (ambiguous) {
    result.outcome = SyncOffset::Outcome::kAmbiguous;
    return result;
  }
  if (lag == -lags || lag == lags) {
    result.outcome = SyncOffset::Outcome::kBeyondSpan;
    return result;
  }

  const double resolutionNs = std::max(ResolutionSets(centredReference) * periodNs,
                                      ResolutionSets(centredOther) * 1e9 / other.rate);
  result.outcome = SyncOffset::Outcome::kFound;
  result.offsetNs = (static_cast<double>(lag) + fraction) * periodNs;
  result.boundNs = resolutionNs + 3.0 * fit.lagErrorSets * periodNs;
  result.correlation = fit.correlation;
  return result;
}

const char* OutcomeText(SyncOffset::Outcome outcome) {
  switch (outcome) {
    case SyncOffset::Outcome::kFound: return "found";
    case SyncOffset::Outcome::kNoSignal: return "no signal";
    case SyncOffset::Outcome::kAmbiguous: return "ambiguous";
    case SyncOffset::Outcome::kBeyondSpan: return "beyond the span";
  }
  return "no signal";
}

}  // namespace orvex::tool
