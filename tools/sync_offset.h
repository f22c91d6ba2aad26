// The offset between two sources' placements of one signal. Where a sync signal (a pulse, a
// burst, any wave that does not repeat within the span searched) reaches a channel of each
// source, the recording places the same instant of it twice, once by each source's time: the
// difference between the two is how far the second source's placement runs behind the first's.
// Measured by cross-correlation to a fraction of a sample: the second series is resampled onto
// the first one's placed instants (cubic interpolation, so that rates and placements may differ),
// correlated at whole-sample lags (where the span is wide, first on block sums of about 1/128 of
// it, then on sums four times finer around each peak, down to every lag near the last one), and
// the peak refined by a parabola through it and its two neighbours. Pure: no device, no file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::tool {

// One source's samples of the sync channel over a window, and where the recording places them:
// values[i] at firstNs + i x 1e9 / rate on the recording's time axis.
struct PlacedSeries {
  const float* values = nullptr;  // NaN: a lost set
  std::size_t count = 0;
  std::int64_t firstNs = 0;  // ns on a time axis common to both series (ns since 1970, say)
  double rate = 0.0;         // sets per second as placed
};

struct SyncOffset {
  enum class Outcome {
    kFound,
    kNoSignal,    // a series is flat, or the two do not look alike at any lag in the span
    kAmbiguous,   // the signal repeats within the span: more than one lag fits as well
    kBeyondSpan,  // the best fit lies at the edge of the span: the offset may be larger
  };
  Outcome outcome = Outcome::kNoSignal;
  // kFound: where `other` places an instant of the signal minus where `reference` places it;
  // subtracting it from other's instants puts them on reference's placement.
  double offsetNs = 0.0;
  // kFound: how far offsetNs may be off. A tenth of a reference sample where the signal is
  // smooth at this rate (the parabola's error there stays below 0.07 samples), a whole sample
  // where it changes within a sample or two (a square edge: the instants between two samples are
  // not seen), plus three times the standard error the noise gives.
  double boundNs = 0.0;
  double correlation = 0.0;  // normalised, at the peak: 1 for the same shape
};

// The offset of `other` against `reference`, searched within +-spanNs of where the two
// placements put the signal. A window of reference should hold the signal's features whole:
// the part of other that it overlaps (after the shift) is what is compared.
SyncOffset MeasureSyncOffset(const PlacedSeries& reference, const PlacedSeries& other, double spanNs);

// "found", "no signal", "ambiguous", "beyond the span".
const char* OutcomeText(SyncOffset::Outcome outcome);

}  // namespace orvex::tool
