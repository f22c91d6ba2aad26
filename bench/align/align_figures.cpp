/*
 * Turns a run's block stamps into predicted instants for its sets, subtracts the true instants and
 * condenses the errors into spreads. MeasureSource holds three placements of one run against its
 * truth line. MeasurePair compares two runs: MeasureWindows first turns measured sync offsets into
 * rows tying other's sets to the reference's, and ReferenceSetAt then interpolates between those
 * rows. Instants held as doubles are relative to an epochNs that both runs must share, because a
 * double near 1.7e18 ns moves in steps of 256 ns.
 */
#include "align_figures.h"

#include <algorithm>
#include <cmath>

#include "sync_offset.h"

namespace orvex::bench {

namespace {

// Sets of other around a reference window, beyond the span, so that the resampling has them.
constexpr double kMarginNs = 5e6;

// A window's answer: other's set `otherSet` was sampled with the reference's (fractional) set
// `referenceSet`; the truth says `trueReferenceSet`.
struct Row {
  double otherSet = 0.0;
  double referenceSet = 0.0;
  double trueReferenceSet = 0.0;
  // The bound MeasureSyncOffset gives for its own offset; the window counts as within it when the
  // absolute error is no larger.
  double boundNs = 0.0;
};

// Sets [first, first + count) on a line through the table's place of the first with the table's
// rate so far.
tool::PlacedSeries OnLine(const Run& run, const Placement& placement, std::size_t first, std::size_t count,
                          std::int64_t epochNs) {
  // Taken at the window's end, so table rows inside the window count too: for first 100000 and
  // count 100000, those up to set 200000.
  const double nsPerSet = placement.NsPerSetUpTo(static_cast<double>(first + count));
  return {run.sync.data() + first, count, epochNs + std::llround(placement.At(static_cast<double>(first))),
          1e9 / nsPerSet};
}

// Adds one row per window whose offset was found, in window order, and fills the window counts,
// the offset error and the median bound in figures. It reads figures.referencePeriodNs, so the
// caller must set that first.
std::vector<Row> MeasureWindows(const Run& reference, const Placement& referenceTable, const Run& other,
                                const Placement& otherTable, std::int64_t epochNs, double settleSeconds,
                                double spanNs, double windowSeconds, PairFigures& figures) {
  std::vector<Row> rows;
  const auto windowSets = static_cast<std::size_t>(windowSeconds * reference.nominalRate);
  std::vector<double> errors, bounds;
  // Starting at least one second in gives the table time to gain a second row, and with it a
  // measured rate. Only whole windows are used: 6,000,000 sets at 100 kS/s with one-second windows
  // give at most 59, starting at sets 100000 to 5900000.
  for (auto first = static_cast<std::size_t>(std::max(1.0, settleSeconds) * reference.nominalRate);
       first + windowSets <= reference.sync.size(); first += windowSets) {
    const tool::PlacedSeries placed = OnLine(reference, referenceTable, first, windowSets, epochNs);
    // Other's sets that its table puts around the window.
    const double fromNs = referenceTable.At(static_cast<double>(first)) - spanNs - kMarginNs;
    const double toNs = referenceTable.At(static_cast<double>(first + windowSets)) + spanNs + kMarginNs;
    const double startNs = otherTable.At(0.0);
    const auto otherFirst = static_cast<std::size_t>(std::max(0.0, (fromNs - startNs) * other.nominalRate * 1e-9));
    const auto otherEnd = std::min(other.sync.size(),
                                   static_cast<std::size_t>(std::max(0.0, (toNs - startNs) * other.nominalRate * 1e-9)));
    // Stops once other has no more than half a window of sets left here. Adding on the right also
    // keeps an otherEnd below otherFirst from wrapping in the unsigned subtraction further down.
    if (otherEnd <= otherFirst + windowSets / 2) break;
    ++figures.windows;
    const tool::PlacedSeries otherPlaced = OnLine(other, otherTable, otherFirst, otherEnd - otherFirst, epochNs);
    const tool::SyncOffset offset = tool::MeasureSyncOffset(placed, otherPlaced, spanNs);
    // A window without an offset still counts in figures.windows but leaves no row, so
    // ReferenceSetAt later interpolates across the gap.
    if (offset.outcome != tool::SyncOffset::Outcome::kFound) continue;
    // The reference's middle set, where its line places it, and other's set placed there plus
    // the offset.
    Row row;
    row.referenceSet = static_cast<double>(first) + 0.5 * static_cast<double>(windowSets);
    // The integer starts are subtracted before the conversion to double, which keeps the
    // difference exact. If other's slice starts 7 ms earlier and the middle lies 500 ms into the
    // window, this is 507 ms plus the offset; at 100 kS/s that is 50700 sets past otherFirst, plus
    // the offset's share.
    const double placedNs = static_cast<double>(placed.firstNs - otherPlaced.firstNs) +
                            (row.referenceSet - static_cast<double>(first)) * 1e9 / placed.rate + offset.offsetNs;
    row.otherSet = static_cast<double>(otherFirst) + placedNs * otherPlaced.rate * 1e-9;
    // Goes through the truth of both runs: other's set to its true instant, then that instant to
    // the reference's set.
    row.trueReferenceSet = TrueSetAt(reference, TrueAt(other, row.otherSet, epochNs), epochNs);
    row.boundNs = offset.boundNs;
    ++figures.found;
    // Sets become ns at the nominal period, so 0.1 set at 100 kS/s is 1000 ns.
    const double errorNs = (row.referenceSet - row.trueReferenceSet) * figures.referencePeriodNs;
    if (std::fabs(errorNs) <= row.boundNs) ++figures.withinBound;
    errors.push_back(errorNs);
    bounds.push_back(row.boundNs);
    rows.push_back(row);
  }
  figures.offsetError = SpreadOf(errors);
  if (!bounds.empty()) {
    // Partial sorting is enough for a median; with an even count this takes the upper of the
    // middle two. It reorders bounds, which no longer match rows by index afterwards.
    std::nth_element(bounds.begin(), bounds.begin() + static_cast<std::ptrdiff_t>(bounds.size() / 2), bounds.end());
    figures.medianBoundNs = bounds[bounds.size() / 2];
  }
  return rows;
}

// The reference's set sampled with other's set `set`, by the rows: linearly between them, and on
// past the last two (with one row, at the ratio of the nominal rates).
double ReferenceSetAt(const std::vector<Row>& rows, double set, double nominalRatio) {
  // Rows must not be empty; MeasurePair checks that before calling.
  if (rows.size() == 1) return rows.front().referenceSet + (set - rows.front().otherSet) * nominalRatio;
  auto next = std::upper_bound(rows.begin(), rows.end(), set, [](double at, const Row& row) { return at < row.otherSet; });
  // The clamp always leaves a pair of rows. With rows at other's sets 150000, 250000 and 350000,
  // set 400000 gives index 3, clamped to 2, so the line through the last two is extended.
  const auto i = std::clamp<std::size_t>(static_cast<std::size_t>(next - rows.begin()), 1, rows.size() - 1);
  const Row& from = rows[i - 1];
  const Row& to = rows[i];
  return from.referenceSet + (set - from.otherSet) * (to.referenceSet - from.referenceSet) / (to.otherSet - from.otherSet);
}

// How much later other's placement puts the instant `ns` than the reference's does: each places
// the set it sampled then (fractional), less the true instant.
double PlacementDifference(const Run& reference, const Placement& referencePlacement, const Run& other,
                           const Placement& otherPlacement, double ns, std::int64_t epochNs) {
  const double otherError = otherPlacement.At(TrueSetAt(other, ns, epochNs)) - ns;
  const double referenceError = referencePlacement.At(TrueSetAt(reference, ns, epochNs)) - ns;
  return otherError - referenceError;
}

}  // namespace

// The next table row is due one second after the stamp of the last row kept, not on a fixed grid.
// With blocks of 5000 sets from a 100 kS/s device running 200 ppm fast, the 20th block after a row
// comes at about 999.8 ms and is passed over; the 21st, near 1049.8 ms, becomes the row. kNominal
// keeps just the first block.
Placement::Placement(const Run& run, Placing how, std::int64_t epochNs) : how_(how), nsPerSet_(1e9 / run.nominalRate) {
  std::int64_t nextRowNs = 0;
  for (const BlockStamp& block : run.blocks) {
    const double ns = static_cast<double>(block.timeNs - epochNs);
    if (how == Placing::kStamps) {
      rows_.push_back({static_cast<double>(block.firstSet), ns});
    } else if (rows_.empty() || (how == Placing::kTable && block.timeNs >= nextRowNs)) {
      rows_.push_back({static_cast<double>(block.firstSet), ns});
      nextRowNs = block.timeNs + 1'000'000'000;
    }
  }
}

double Placement::At(double set) const {
  if (rows_.empty()) return 0.0;
  auto next = std::upper_bound(rows_.begin(), rows_.end(), set, [](double at, const Row& row) { return at < row.set; });
  // Stamps, the nominal placement and a table with a single row run at the nominal rate from the
  // row at or before the set, or backwards from the first row for earlier sets.
  if (how_ != Placing::kTable || rows_.size() < 2) {
    const Row& row = next == rows_.begin() ? rows_.front() : *(next - 1);
    return row.ns + (set - row.set) * nsPerSet_;
  }
  // The rows around the set; before the first and past the last, the nearest two.
  const auto i = std::clamp<std::size_t>(static_cast<std::size_t>(next - rows_.begin()), 1, rows_.size() - 1);
  const Row& from = rows_[i - 1];
  const Row& to = rows_[i];
  return from.ns + (set - from.set) * (to.ns - from.ns) / (to.set - from.set);
}

double Placement::NsPerSetUpTo(double set) const {
  std::size_t last = 0;
  while (last + 1 < rows_.size() && rows_[last + 1].set <= set) ++last;
  // The long baseline from the first row dilutes stamp jitter: 50 us is 50 ppm over 1 s but 5 ppm
  // over 10 s. At() uses the local slope between neighbouring rows instead.
  if (last == 0) return nsPerSet_;
  return (rows_[last].ns - rows_.front().ns) / (rows_[last].set - rows_.front().set);
}

double Placement::RateOffPpm() const {
  if (rows_.size() < 2) return 0.0;
  const double nsPerSet = (rows_.back().ns - rows_.front().ns) / (rows_.back().set - rows_.front().set);
  // Fewer ns per set means a faster clock and a positive result: 9998 ns against a nominal 10000
  // is about +200 ppm.
  return (nsPerSet_ / nsPerSet - 1.0) * 1e6;
}

double TrueAt(const Run& run, double set, std::int64_t epochNs) {
  return static_cast<double>(run.truth.triggerNs - epochNs) + set * 1e9 / run.truth.rate;
}

// Inverse of TrueAt. The result is fractional, and negative for instants before the trigger.
double TrueSetAt(const Run& run, double ns, std::int64_t epochNs) {
  return (ns - static_cast<double>(run.truth.triggerNs - epochNs)) * run.truth.rate * 1e-9;
}

// Takes a copy because it drops the signs and sorts. The percentile is the nearest rank: 150
// values give ceil(148.5) - 1 = index 148, the second largest. Empty input gives zeros, so count
// has to be read along with the figures.
Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  spread.count = values.size();
  if (values.empty()) return spread;
  for (double& value : values) value = std::fabs(value);
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
  spread.p99 = values[std::min(at, values.size() - 1)];
  spread.worst = values.back();
  return spread;
}

SourceFigures MeasureSource(const Run& run, std::int64_t epochNs, double settleSeconds) {
  const Placement stamps(run, Placing::kStamps, epochNs), table(run, Placing::kTable, epochNs),
      nominal(run, Placing::kNominal, epochNs);
  std::vector<double> stampErrors, tableErrors, nominalErrors;
  SourceFigures figures;
  for (const BlockStamp& block : run.blocks) {
    // A block's first set lies on its stamp; its last one as far off as the rate placed by errs
    // over the block.
    for (const std::int64_t at : {block.firstSet, block.firstSet + block.count - 1}) {
      const auto set = static_cast<double>(at);
      const double truth = TrueAt(run, set, epochNs);
      const double stampError = stamps.At(set) - truth, tableError = table.At(set) - truth;
      figures.stampsWorstAll = std::max(figures.stampsWorstAll, std::fabs(stampError));
      figures.tableWorstAll = std::max(figures.tableWorstAll, std::fabs(tableError));
      // Must follow the two maxima above, which also cover the settling time; the spreads leave it
      // out.
      if (set < settleSeconds * run.nominalRate) continue;
      stampErrors.push_back(stampError);
      tableErrors.push_back(tableError);
      nominalErrors.push_back(nominal.At(set) - truth);
    }
  }
  figures.stamps = SpreadOf(stampErrors);
  figures.table = SpreadOf(tableErrors);
  figures.nominal = SpreadOf(nominalErrors);
  figures.tablePpm = table.RateOffPpm();
  figures.truePpm = (run.truth.rate / run.nominalRate - 1.0) * 1e6;
  return figures;
}

PairFigures MeasurePair(const Run& reference, const Run& other, std::int64_t epochNs, double settleSeconds,
                        double spanNs, double windowSeconds) {
  PairFigures figures;
  // Set before MeasureWindows runs, which scales its errors by it.
  figures.referencePeriodNs = 1e9 / reference.nominalRate;
  const Placement referenceStamps(reference, Placing::kStamps, epochNs), otherStamps(other, Placing::kStamps, epochNs);
  const Placement referenceTable(reference, Placing::kTable, epochNs), otherTable(other, Placing::kTable, epochNs);
  const std::vector<Row> rows = MeasureWindows(reference, referenceTable, other, otherTable, epochNs, settleSeconds,
                                               spanNs, windowSeconds, figures);
  std::vector<double> stampDifferences, tableDifferences, aligned;
  const double referenceEndNs = TrueAt(reference, static_cast<double>(reference.sync.size()), epochNs);
  for (const BlockStamp& block : other.blocks) {
    const auto set = static_cast<double>(block.firstSet);
    const double ns = TrueAt(other, set, epochNs);
    // Compares only where both runs are past their settling time and the reference was still
    // recording; the instant is the block's true one, not its stamp.
    if (set < settleSeconds * other.nominalRate || ns < TrueAt(reference, settleSeconds * reference.nominalRate, epochNs) ||
        ns > referenceEndNs) {
      continue;
    }
    stampDifferences.push_back(PlacementDifference(reference, referenceStamps, other, otherStamps, ns, epochNs));
    tableDifferences.push_back(PlacementDifference(reference, referenceTable, other, otherTable, ns, epochNs));
    // Blocks before the first row are left out rather than extrapolated backwards.
    if (!rows.empty() && set >= rows.front().otherSet) {
      aligned.push_back((ReferenceSetAt(rows, set, reference.nominalRate / other.nominalRate) - TrueSetAt(reference, ns, epochNs)) * figures.referencePeriodNs);
    }
  }
  figures.stamps = SpreadOf(stampDifferences);
  figures.table = SpreadOf(tableDifferences);
  figures.aligned = SpreadOf(aligned);
  return figures;
}

}  // namespace orvex::bench
