// How well recordings of two sources line up: where the placement of a set (by its block's stamp,
// by a time table of stamps about one row a second, or by one start and the nominal rate) lies
// against its true instant (the virtual device's trigger plus n / its true rate), for each source
// and between the two at the same instant; and how well the sync offset measured between them
// (tools/sync_offset, on raised-cosine pulses fed to channel 0 of both on shared time) agrees
// with the true difference of their placements. Two paced virtual devices at 8 x 100 kS/s, read
// in blocks of 50 ms with transfers sized for 10 ms, as the recorder reads them.
//
// Cases (local devices):
//   independent       device 1's clock 200 ppm fast, started on its own 2 ms after device 0
//   shared            one clock group (one reference): a common 30 ppm error, device 1 starting
//                     20 ms after device 0 on the group's line
//   independent-busy  as independent with a busy loop on every core this process may use
//   shared-busy       as shared, every core busy
// Remote: local device 0 against a virtual device that `orvex serve` publishes (its truth written
// by align_truth_shim in the serving process), through the receiver of `orvex acquire --from`.
//
//   align_accuracy [--seconds S] [CASE ...]
//   align_accuracy --remote tcp://HOST:PORT/SOURCE --truth FILE --origin NS [--seconds S] [--busy]
//
// Figures in microseconds, with the ratios to the goals: 99th percentile 0.1 ms, worst 1 ms.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "align_figures.h"
#include "align_sources.h"
#include "orvex.h"
#include "orvex_sim.h"

#ifdef ORVEX_ALIGN_REMOTE
#include "clock_watch.h"
#endif

namespace {

using namespace orvex::bench;

constexpr double kRate = 100000.0;
constexpr double kSettleSeconds = 0.1;
constexpr double kSpanNs = 2e6;
constexpr double kWindowSeconds = 1.0;
constexpr double kGoalP99Us = 100.0;
constexpr double kGoalWorstUs = 1000.0;

struct Case {
  std::string name;
  double ppm = 0.0;  // device 1's, or the group's
  bool group = false;
  bool busy = false;
};

std::int64_t RealtimeNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Busy loops on every core the process may use, for as long as it lives.
class Load {
 public:
  explicit Load(bool on) {
    if (!on) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    for (int core = 0; core < cores; ++core) {
      spinners_.emplace_back([this] {
        volatile std::uint64_t spins = 0;
        while (!done_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  }
  ~Load() {
    done_.store(true);
    for (std::thread& spinner : spinners_) spinner.join();
  }
  std::size_t Loops() const { return spinners_.size(); }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> spinners_;
};

void PrintSpread(const char* source, const char* how, const Spread& spread, double worstAll = -1.0) {
  std::printf("  %-10s %-22s %7zu %9.1f %6.3f %9.1f %6.3f", source, how, spread.count, spread.p99 / 1e3,
              spread.p99 / 1e3 / kGoalP99Us, spread.worst / 1e3, spread.worst / 1e3 / kGoalWorstUs);
  if (worstAll >= 0.0) std::printf(" %10.1f", worstAll / 1e3);
  std::printf("\n");
}

void PrintHeader() {
  std::printf("  %-10s %-22s %7s %9s %6s %9s %6s %10s\n", "source", "placed by", "sets", "p99 us", "/goal",
              "worst us", "/goal", "worst all");
}

void PrintSource(const char* name, const Run& run, std::int64_t epochNs) {
  const SourceFigures figures = MeasureSource(run, epochNs, kSettleSeconds);
  PrintSpread(name, "stamps", figures.stamps, figures.stampsWorstAll);
  PrintSpread(name, "time table", figures.table, figures.tableWorstAll);
  PrintSpread(name, "start + n / rate", figures.nominal);
  std::printf("  %-10s true rate %.3f S/s (%+.1f ppm); the table's rate %+.1f ppm; sets lost on the host %lld, "
              "dropped by the device %lld\n",
              name, run.truth.rate, figures.truePpm, figures.tablePpm, static_cast<long long>(run.hostLost),
              static_cast<long long>(run.deviceDropped));
}

void PrintPair(const Run& reference, const Run& other, std::int64_t epochNs) {
  const PairFigures pair = MeasurePair(reference, other, epochNs, kSettleSeconds, kSpanNs, kWindowSeconds);
  PrintSpread("1 - 0", "stamps", pair.stamps);
  PrintSpread("1 - 0", "time table", pair.table);
  PrintSpread("1 - 0", "sync rows", pair.aligned);
  std::printf("  sync rows (windows of %.0f s, span %.0f ms): %zu of %zu found, %zu within their bound; "
              "error p99 %.2f us, worst %.2f us (%.3f samples); median bound %.2f us (%.3f samples)\n",
              kWindowSeconds, kSpanNs / 1e6, pair.found, pair.windows, pair.withinBound, pair.offsetError.p99 / 1e3,
              pair.offsetError.worst / 1e3, pair.offsetError.worst / pair.referencePeriodNs, pair.medianBoundNs / 1e3,
              pair.medianBoundNs / pair.referencePeriodNs);
}

SyncPulses PulsesFrom(std::int64_t originNs) {
  SyncPulses pulses;
  pulses.originNs = originNs;
  return pulses;
}

bool RunLocalCase(const Case& c, double seconds) {
  if (UseSimulatedDevices(2) != ORVEX_OK) return false;
  const SyncPulses pulses = PulsesFrom(RealtimeNowNs());
  Run runs[2];
  LocalSetup setups[2];
  for (int i = 0; i < 2; ++i) {
    setups[i].index = i;
    setups[i].rate = kRate;
    setups[i].group = c.group ? 1 : 0;
    setups[i].groupOffsetNs = c.group && i == 1 ? 20'000'000 : 0;
    setups[i].ppm = c.group || i == 1 ? c.ppm : 0.0;
    if (!PrepareLocal(setups[i], pulses, runs[i])) return false;
  }
  bool ok = true;
  {
    Load load(c.busy);
    std::printf("case %s: 2 virtual devices, 8 x %.0f S/s, %.0f s%s%s\n", c.name.c_str(), kRate, seconds,
                c.group ? ", one clock group, device 1 20 ms after device 0" : ", device 1 started 2 ms after device 0",
                c.busy ? (", " + std::to_string(load.Loops()) + " busy loops").c_str() : "");
    bool read[2] = {false, false};
    std::thread readers[2];
    for (int i = 0; i < 2; ++i) {
      if (!StartLocal(i)) return false;
      readers[i] = std::thread([&, i] { read[i] = ReadLocal(i, seconds, runs[i]); });
      if (!c.group) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& reader : readers) reader.join();
    ok = read[0] && read[1];
  }
  for (int i = 0; i < 2; ++i) FinishLocal(i, runs[i]);
  UseSimulatedDevices(0);
  if (!ok) return false;
  const std::int64_t epochNs = runs[0].truth.triggerNs;
  if (c.group) {
    std::printf("  one reference: true rates %.6f and %.6f S/s (equal: %s); set n of device 1 sampled %.3f ns after "
                "set n of device 0 (20 ms on the group's clock)\n",
                runs[0].truth.rate, runs[1].truth.rate, runs[0].truth.rate == runs[1].truth.rate ? "yes" : "no",
                static_cast<double>(runs[1].truth.triggerNs - runs[0].truth.triggerNs));
  }
  PrintHeader();
  PrintSource("device 0", runs[0], epochNs);
  PrintSource("device 1", runs[1], epochNs);
  PrintPair(runs[0], runs[1], epochNs);
  std::fflush(stdout);
  return true;
}

int RunRemote(const std::string& endpoint, const std::string& truthFile, std::int64_t originNs, double seconds,
              bool busy) {
  if (UseSimulatedDevices(1) != ORVEX_OK) return 1;
  Run runs[2];
  LocalSetup local;
  local.rate = kRate;
  if (!PrepareLocal(local, PulsesFrom(originNs), runs[0])) return 1;
  bool ok = false;
  {
    Load load(busy);
    std::printf("case remote%s: local virtual device 0 against %s, 8 x %.0f S/s, %.0f s\n", busy ? "-busy" : "",
                endpoint.c_str(), kRate, seconds);
    bool remoteRead = false;
    std::thread remote([&] { remoteRead = ReadRemote(endpoint, seconds + 1.0, runs[1]); });
    ok = StartLocal(0) && ReadLocal(0, seconds, runs[0]);
    remote.join();
    ok = ok && remoteRead;
  }
  FinishLocal(0, runs[0]);
  UseSimulatedDevices(0);
  if (!ok || !ReadTruthFile(truthFile, 0, runs[1])) return 1;
#ifdef ORVEX_ALIGN_REMOTE
  const orvex::net::ClockState here = orvex::net::ReadKernelClock();
  std::printf("  clocks as stated (adjtimex): serving host %s, maximum error %.3f ms, estimated %.3f ms; this host "
              "%s, %.3f ms, %.3f ms\n",
              runs[1].clockSynchronised ? "synchronised" : "not synchronised", runs[1].clockMaximumErrorNs / 1e6,
              runs[1].clockEstimatedErrorNs / 1e6, here.synchronised ? "synchronised" : "not synchronised",
              here.maximumErrorNs / 1e6, here.estimatedErrorNs / 1e6);
  if (runs[1].clockSynchronised && here.synchronised) {
    std::printf("  the hosts agree within %.3f ms as stated (the sum of their maximum errors)\n",
                (runs[1].clockMaximumErrorNs + here.maximumErrorNs) / 1e6);
  } else {
    std::printf("  the hosts' agreement is not stated: a clock that is not synchronised bounds nothing\n");
  }
#endif
  const std::int64_t epochNs = runs[0].truth.triggerNs;
  PrintHeader();
  PrintSource("local", runs[0], epochNs);
  PrintSource("remote", runs[1], epochNs);
  PrintPair(runs[0], runs[1], epochNs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60.0;
  std::string remote, truthFile;
  std::int64_t originNs = 0;
  bool busy = false;
  std::vector<std::string> names;
  for (int a = 1; a < argc; ++a) {
    const std::string argument = argv[a];
    const bool valued = a + 1 < argc;
    if (argument == "--seconds" && valued) {
      seconds = std::atof(argv[++a]);
    } else if (argument == "--remote" && valued) {
      remote = argv[++a];
    } else if (argument == "--truth" && valued) {
      truthFile = argv[++a];
    } else if (argument == "--origin" && valued) {
      originNs = std::atoll(argv[++a]);
    } else if (argument == "--busy") {
      busy = true;
    } else {
      names.push_back(argument);
    }
  }
  if (!remote.empty()) return RunRemote(remote, truthFile, originNs, seconds, busy);

  const std::vector<Case> all = {{"independent", 200.0, false, false},
                                 {"shared", 30.0, true, false},
                                 {"independent-busy", 200.0, false, true},
                                 {"shared-busy", 30.0, true, true}};
  std::vector<Case> chosen;
  for (const Case& c : all) {
    for (const std::string& name : names) {
      if (c.name == name) chosen.push_back(c);
    }
  }
  if (chosen.empty()) chosen = all;
  std::printf("alignment of two sources: |placed - true| per source, and of source 1 less source 0 at one instant\n");
  for (const Case& c : chosen) {
    if (!RunLocalCase(c, seconds)) return 1;
  }
  return 0;
}
