// How well a run's placement of its sets agrees with their true instants, per source and
// between two sources, and how well the sync offset measured between two sources agrees with the
// true difference of their placements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "align_run.h"

namespace orvex::bench {

// Where a recording puts set n of a source:
// - kStamps: the stamp of the block that holds it, plus its place in the block at the nominal rate;
// - kTable: a time table of (set, stamp) rows, the first block's and then the first block's of
//   every further second, interpolated linearly between rows (and on past the last at the slope
//   of the last two);
// - kNominal: one start time (the first block's stamp less its first set at the nominal rate)
//   and the nominal rate: a recording of one source without a table.
enum class Placing { kStamps, kTable, kNominal };

class Placement {
 public:
  Placement(const Run& run, Placing how, std::int64_t epochNs);
  // ns after the epoch.
  double At(double set) const;
  // The rate the table's first and last rows give, as ppm off the nominal rate.
  double RateOffPpm() const;
  // ns per set from the first row to the last one at or before `set` (the nominal rate while
  // there is one row): the rate as a recorder knows it by then.
  double NsPerSetUpTo(double set) const;

 private:
  struct Row {
    double set;
    double ns;
  };
  Placing how_;
  double nsPerSet_;
  std::vector<Row> rows_;
};

// The true instant of set n (fractional sets on the same line), ns after the epoch, and the set
// sampled at an instant.
double TrueAt(const Run& run, double set, std::int64_t epochNs);
double TrueSetAt(const Run& run, double ns, std::int64_t epochNs);

struct Spread {
  std::size_t count = 0;
  double p99 = 0.0;    // of the absolute values
  double worst = 0.0;
};
Spread SpreadOf(std::vector<double> values);

struct SourceFigures {
  Spread stamps, table, nominal;  // |placed - true| at every block's first and last set after the settling time
  double stampsWorstAll = 0.0;    // the same over every block
  double tableWorstAll = 0.0;
  double tablePpm = 0.0;          // the rate the table shows, ppm off nominal
  double truePpm = 0.0;
};
SourceFigures MeasureSource(const Run& run, std::int64_t epochNs, double settleSeconds);

struct PairFigures {
  // |other's placement error - reference's| at the same true instant, at every block of other
  // after the settling time.
  Spread stamps, table;
  // The sync offset in each window of the reference (one a second after the first second), each
  // series placed on a line through its time table at the window with the table's rate so far,
  // gives which set of the reference other's set at the window's middle was sampled with: held
  // against the truth, in ns of the reference's samples.
  std::size_t windows = 0, found = 0, withinBound = 0;
  Spread offsetError;
  double medianBoundNs = 0.0;
  double referencePeriodNs = 0.0;
  // Every block of other after the first window found, placed on the reference's sets by the
  // windows' rows (linearly between them, on past the last) and held against the truth, ns.
  Spread aligned;
};
PairFigures MeasurePair(const Run& reference, const Run& other, std::int64_t epochNs, double settleSeconds,
                        double spanNs, double windowSeconds);

}  // namespace orvex::bench
