// The stamp line on arrivals made up to the nanosecond: a device whose clock runs off its nominal
// rate, latencies that are never negative, a reader that falls behind and catches up, a FIFO
// that drops sets and releases its backlog at once. Nothing here depends on the machine's timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stamp_line.h"
#include "stamp_log.h"

namespace orvex {
namespace {

constexpr double kRate = 20000.0;
constexpr std::int64_t kSetsPerTransfer = 64;  // 3.2 ms
constexpr std::int64_t kTriggerNs = 5'000'000'000;

struct Scenario {
  const char* name;
  double ppm = 0.0;
  // Transfers [delayFrom, delayTo) are collected at once when the last of them is due (a reader
  // held up meanwhile); none when delayTo is 0.
  int delayFrom = 0, delayTo = 0;
  // From transfer dropAt on the device has dropped `dropped` sets: the FIFO's backlog after a
  // stalled bus, transfers [dropAt - backlog, dropAt), arrives at once `releaseNs` after the
  // first set kept after the drop was sampled (when the bus took data again), its last
  // `heldBackLast` transfers `heldNs` later (the reader held up within it); transfer dropAt, the
  // first of the sets after the drop, comes when it is due, or with the next one (`pairs`: the
  // transfers after the drop complete two at a time, as a moderated interrupt ends them).
  int dropAt = 0, backlog = 0;
  std::int64_t dropped = 0;
  double releaseNs = 0.0;
  bool pairs = false;
  int heldBackLast = 0;
  double heldNs = 0.0;
};

// The completion latency of transfer j: up to 2 ms, and now and then all but none.
double LatencyNs(int j) { return j % 5 == 0 ? 20e3 : 2e6 * ((j * 7919) % 101) / 101.0; }

TEST(StampLineTest, FollowsTheDevicesClockAndFindsWhatItDropped) {
  const Scenario scenarios[] = {
      {"clean"},
      {"fast clock", 200.0},
      {"slow clock", -200.0},
      {"a reader held up for 60 ms", 0.0, 300, 319},
      // Released at once: its last transfer comes as late as the sets after the drop.
      {"a drop of 688 sets", 0.0, 0, 0, 400, 8, 688, 10e3},
      {"a drop with the clock 200 ppm slow", -200.0, 0, 0, 400, 8, 688, 10e3},
      // Released later, as a host controller's moderated interrupt comes.
      {"a drop of 688 sets whose backlog came 2.5 ms late", 0.0, 0, 0, 400, 8, 688, 2.5e6},
      // Its last transfer 1.2 ms late, and the sets after it two transfers at a time.
      {"a drop of 688 sets, then transfers in pairs", 0.0, 0, 0, 400, 8, 688, 1.2e6, true},
      {"a drop of 688 sets whose backlog the reader took in two goes", 0.0, 0, 0, 400, 8, 688, 10e3, false, 3, 0.5e6},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    StampLog log;
    StampLine line(log, kRate);
    const double truePeriodNs = 1e9 / (kRate * (1.0 + s.ppm * 1e-6));
    // Where the device's sets stand after transfer j, and when it may arrive at the earliest.
    auto deviceSets = [&](int j) { return (j + 1) * kSetsPerTransfer + (s.dropAt > 0 && j >= s.dropAt ? s.dropped : 0); };
    auto dueNs = [&](int j) { return kTriggerNs + static_cast<double>(deviceSets(j)) * truePeriodNs; };
    const double releaseNs = kTriggerNs + static_cast<double>(deviceSets(s.dropAt - 1) + s.dropped) * truePeriodNs + s.releaseNs;
    constexpr int kTransfers = 1000;  // 3.2 s
    double worstNs = 0.0;
    for (int j = 0; j < kTransfers; ++j) {
      double arrival = dueNs(j) + LatencyNs(j);
      if (j >= s.delayFrom && j < s.delayTo) arrival = std::max(arrival, dueNs(s.delayTo - 1) + 30e3);
      if (s.dropAt > 0 && j >= s.dropAt - s.backlog && j < s.dropAt) {
        arrival = releaseNs + (j >= s.dropAt - s.heldBackLast ? s.heldNs : 0.0);
      }
      if (s.pairs && j >= s.dropAt && (j - s.dropAt) % 2 == 0) arrival = dueNs(j + 1) + LatencyNs(j + 1);
      line.NoteArrival((j + 1) * kSetsPerTransfer, static_cast<std::int64_t>(std::llround(arrival)));
      // The last 600 sets, as GetAiStamped would stamp them now: after the first 0.2 s (the first
      // fits rest on few buckets), and not in the 20 ms a drop takes to show.
      if (j < 64 || (s.dropAt > 0 && j >= s.dropAt - s.backlog && j < s.dropAt + 8)) continue;
      for (std::int64_t set = j * kSetsPerTransfer - 600; set < j * kSetsPerTransfer; set += 37) {
        const std::int64_t deviceSet = set + (s.dropAt > 0 && set >= s.dropAt * kSetsPerTransfer ? s.dropped : 0);
        const double error = static_cast<double>(log.StampOf(set).timeNs) - (kTriggerNs + deviceSet * truePeriodNs);
        worstNs = std::max(worstNs, std::fabs(error));
      }
    }
    EXPECT_LT(worstNs, 0.1e6);
    EXPECT_NEAR(static_cast<double>(line.DeviceDropped()), static_cast<double>(s.dropped), 2.0);
  }
}

// A stream that starts on a device sampling on through a clear of its FIFO (answered 30 us after
// set 0 was sampled) whose reader queues its first requests only `heldNs` later: the FIFO (512
// sets, 25.6 ms) has kept what it could, which comes at once; beyond its depth the sets after it
// were dropped, and every stamp from the first set on is true.
TEST(StampLineTest, AStartAfterAClearTellsWhatTheFifoDroppedBeforeTheFirstArrival) {
  constexpr std::int64_t kFifoSets = 512;
  struct Case {
    const char* name;
    double heldNs;
    std::int64_t dropped;
  };
  const Case cases[] = {{"reader at once", 0.0, 0},
                        {"reader held up within what the FIFO holds", 20e6, 0},
                        {"reader held up past what the FIFO holds", 60e6, 1200 - kFifoSets}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampLog log;
    StampLine line(log, kRate);
    const double periodNs = 1e9 / kRate;
    line.NoteStartBound(kTriggerNs + 30'000);
    const auto heldSets = static_cast<std::int64_t>(c.heldNs / periodNs);
    auto deviceSet = [&](std::int64_t set) { return set < kFifoSets ? set : set + c.dropped; };
    double worstNs = 0.0;
    double worstSettlingNs = 0.0;  // in the first 0.25 s, while the fits rest on few buckets
    for (int j = 0; j < 300; ++j) {
      const std::int64_t through = (j + 1) * kSetsPerTransfer;
      const bool backlog = through <= std::min(heldSets, kFifoSets);
      const double arrival = backlog ? kTriggerNs + c.heldNs + j * 10e3
                                     : kTriggerNs + static_cast<double>(deviceSet(through)) * periodNs + LatencyNs(j);
      line.NoteArrival(through, static_cast<std::int64_t>(std::llround(arrival)));
      // As GetAiStamped would stamp the sets so far now, but for those after a drop in the 20 ms
      // it takes to show.
      const bool dropShowing = c.dropped > 0 && j * kSetsPerTransfer >= kFifoSets && j < kFifoSets / kSetsPerTransfer + 8;
      for (std::int64_t set = std::max<std::int64_t>(0, through - 600); set < through; set += 37) {
        if (dropShowing && set >= kFifoSets) continue;
        const double error = static_cast<double>(log.StampOf(set).timeNs) - (kTriggerNs + deviceSet(set) * periodNs);
        double& worst = j < 80 ? worstSettlingNs : worstNs;
        worst = std::max(worst, std::fabs(error));
      }
    }
    EXPECT_LT(worstSettlingNs, 0.5e6);
    EXPECT_LT(worstNs, 0.1e6);
    EXPECT_NEAR(static_cast<double>(line.DeviceDropped()), static_cast<double>(c.dropped), 2.0);
  }
}

}  // namespace
}  // namespace orvex
