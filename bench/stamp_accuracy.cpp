// How close GetAiStamped's stamps come to the true sampling instants: a paced virtual device at
// 8 x 20 kS/s in counting mode (so every block tells which device set it starts with), read in
// blocks of 200 sets as they come, each stamp held against the device's trigger plus n / its
// true rate. Cases: clean, a 200 ppm clock error, a 60 ms bus stall halfway, and every core busy
// (a busy loop per core at normal priority). Prints the worst and 99th-percentile error as ratios
// to the 1 ms goal, the step between consecutive blocks against count / rate as ratios to the
// 0.2 ms goal, and the estimated device drops against the true ones as a ratio to 2 ms of sets.
//
//   stamp_accuracy [seconds per case, default 60] [case ...]   (cases: clean clock stall busy)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace {

constexpr double kRate = 20000.0;
constexpr std::int32_t kCount = 200;
constexpr double kGoalNs = 1e6;
constexpr double kStepGoalNs = 0.2e6;
constexpr double kDropGoalSeconds = 2e-3;
constexpr double kSettleSeconds = 0.1;

struct Case {
  std::string name;
  double ppm = 0.0;
  int stallMs = 0;
  bool busy = false;
};

struct Figures {
  std::vector<double> errors;  // |stamp - truth|, ns, after the settling time
  double worstAll = 0.0;       // the same over every block
  std::vector<double> steps;   // |step - count / rate|, ns, consecutive device sets only
  std::int64_t estimatedDrops = 0;
  std::int64_t trueDrops = 0;
};

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// The device set a counting record holds (its code, set number modulo 2^23).
std::int64_t CountedSet(float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); }

bool Check(int result, const char* what) {
  if (result >= 0) return true;
  std::fprintf(stderr, "%s: %s\n", what, GetOrvexErrorText(result));
  return false;
}

bool Run(const Case& c, double seconds, Figures& figures) {
  double achieved = 0.0;
  if (!Check(UseSimulatedDevices(1), "UseSimulatedDevices") || !Check(OpenDevice(0), "OpenDevice") ||
      !Check(SetSimCounting(0, 1), "SetSimCounting") || !Check(SetChanSel(0, ORVEX_ALL_CHANNELS), "SetChanSel") ||
      !Check(SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0), "SetClockSource") ||
      !Check(SetSampleRate(0, kRate, &achieved), "SetSampleRate") ||
      !Check(SetSimClockError(0, c.ppm), "SetSimClockError") || !Check(StartRead(0), "StartRead") ||
      !Check(SetTrig(0, 0, 1, 1), "SetTrig")) {
    return false;
  }
  std::int64_t trigger = 0;
  GetSimTriggerTime(0, &trigger);
  const double truePeriodNs = 1e9 / (achieved * (1.0 + c.ppm * 1e-6));

  std::atomic<bool> done{false};
  std::vector<std::thread> spinners;
  if (c.busy) {
    for (unsigned core = 0; core < std::max(1u, std::thread::hardware_concurrency()); ++core) {
      spinners.emplace_back([&done] {
        volatile std::uint64_t spins = 0;
        while (!done.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  }

  const auto total = static_cast<std::int64_t>(seconds * achieved);
  bool stalled = c.stallMs == 0;
  std::vector<float> block(kCount);
  std::int64_t previousSet = -1, previousTime = 0;
  for (std::int64_t taken = 0; taken < total; taken += kCount) {
    std::int64_t firstSet = 0, timeNs = 0;
    if (!Check(GetAiStamped(0, kCount, 0x01, block.data(), 5000, &firstSet, &timeNs), "GetAiStamped")) break;
    const std::int64_t deviceSet = CountedSet(block[0]);
    const double error = std::fabs(static_cast<double>(timeNs - trigger) - static_cast<double>(deviceSet) * truePeriodNs);
    figures.worstAll = std::max(figures.worstAll, error);
    if (static_cast<double>(deviceSet) >= kSettleSeconds * achieved) figures.errors.push_back(error);
    if (previousSet >= 0 && deviceSet == previousSet + kCount) {
      figures.steps.push_back(std::fabs(static_cast<double>(timeNs - previousTime) - kCount * truePeriodNs));
    }
    previousSet = deviceSet;
    previousTime = timeNs;
    if (!stalled && taken >= total / 2) {
      SetSimBusStall(0, c.stallMs);
      stalled = true;
    }
  }
  figures.estimatedDrops = GetAiDeviceDropped(0);
  figures.trueDrops = GetSimDroppedSets(0);
  done.store(true);
  for (std::thread& spinner : spinners) spinner.join();
  CloseDevice(0);
  UseSimulatedDevices(0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::vector<Case> all = {{"clean", 0.0, 0, false},
                                 {"clock", 200.0, 0, false},
                                 {"stall", 0.0, 60, false},
                                 {"busy", 0.0, 0, true}};
  std::vector<Case> chosen;
  for (int a = 2; a < argc; ++a) {
    for (const Case& c : all) {
      if (c.name == argv[a]) chosen.push_back(c);
    }
  }
  if (chosen.empty()) chosen = all;

  std::printf("stamp accuracy, 8 x %.0f S/s, blocks of %d sets, %.0f s per case\n", kRate, kCount, seconds);
  std::printf("ratios to the goals: error 1 ms, step 0.2 ms, drops 2 ms of sets (%.0f sets)\n",
              kDropGoalSeconds * kRate);
  std::printf("%-6s %7s %10s %10s %10s %10s %10s %14s %8s\n", "case", "blocks", "worst", "worst>0.1s", "p99",
              "step max", "step p99", "drops est/true", "drops");
  for (const Case& c : chosen) {
    Figures figures;
    if (!Run(c, seconds, figures)) return 1;
    const double dropError = std::fabs(static_cast<double>(figures.estimatedDrops - figures.trueDrops)) / kRate;
    char drops[32];
    std::snprintf(drops, sizeof drops, "%lld/%lld", static_cast<long long>(figures.estimatedDrops),
                  static_cast<long long>(figures.trueDrops));
    std::printf("%-6s %7zu %10.3f %10.3f %10.3f %10.3f %10.3f %14s %8.3f\n", c.name.c_str(), figures.errors.size(),
                figures.worstAll / kGoalNs, Percentile(figures.errors, 1.0) / kGoalNs,
                Percentile(figures.errors, 0.99) / kGoalNs, Percentile(figures.steps, 1.0) / kStepGoalNs,
                Percentile(figures.steps, 0.99) / kStepGoalNs, drops, dropError / kDropGoalSeconds);
    std::fflush(stdout);
  }
  return 0;
}
