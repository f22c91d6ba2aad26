/*
 * Fills a Run with stamps, sync samples and truth, from a local simulated device or a network
 * stream. A local device goes through PrepareLocal, StartLocal, ReadLocal and FinishLocal in that
 * order: ReadLocal sizes its blocks by the rate PrepareLocal stored, and FinishLocal closes the
 * device. ReadRemote delivers no truth, so ReadTruthFile has to add it before the figures are
 * computed. Failures that are detected go to stderr and return false.
 */
#include "align_sources.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

#ifdef ORVEX_ALIGN_REMOTE
#include "net_error.h"
#include "receiver.h"
#endif

namespace orvex::bench {

namespace {

constexpr std::int32_t kReadLatencyMs = 10;

// Negative results are errors; zero and positive ones pass.
bool Check(int result, const char* what) {
  if (result >= 0) return true;
  std::fprintf(stderr, "align_accuracy: %s: %s\n", what, GetOrvexErrorText(result));
  return false;
}

}  // namespace

// The chain stops at the first call that fails, and run is then left unchanged. StartRead comes
// last, once clock, rate and signal are configured.
bool PrepareLocal(const LocalSetup& setup, const SyncPulses& pulses, Run& run) {
  const int i = setup.index;
  double achieved = 0.0;
  if (!Check(OpenDevice(i), "OpenDevice") || !Check(SetChanSel(i, ORVEX_ALL_CHANNELS), "SetChanSel") ||
      !Check(SetClockSource(i, ORVEX_CLOCK_INTERNAL, 0), "SetClockSource") ||
      !Check(SetSampleRate(i, setup.rate, &achieved), "SetSampleRate") ||
      !Check(SetReadLatency(i, kReadLatencyMs), "SetReadLatency") ||
      !Check(SetSimClockGroup(i, setup.group, setup.groupOffsetNs), "SetSimClockGroup") ||
      !Check(SetSimClockError(i, setup.ppm), "SetSimClockError") ||
      !Check(SetSimSharedSignal(i, 0, ORVEX_SIM_SHARED_PULSES, pulses.volts, pulses.hz, pulses.widthSeconds,
                                pulses.originNs),
             "SetSimSharedSignal") ||
      !Check(StartRead(i), "StartRead")) {
    return false;
  }
  // The achieved rate, not the requested one, since block sizes and the nominal placement are
  // derived from it.
  run.nominalRate = achieved;
  return true;
}

// Being separate from PrepareLocal, this lets a caller prepare both devices first and then set the
// gap between their triggers.
bool StartLocal(int index) { return Check(SetTrig(index, 0, 1, 1), "SetTrig"); }

bool ReadLocal(int index, double seconds, Run& run) {
  // A twentieth of a second: 5000 sets at 100 kS/s.
  const auto blockSets = static_cast<std::int32_t>(run.nominalRate / 20.0);
  const auto total = static_cast<std::int64_t>(seconds * run.nominalRate);
  std::vector<float> block(static_cast<std::size_t>(blockSets));
  // Run::Add extends sync over gaps, so lost sets count towards the total and the loop ends by set
  // number, not by sets received.
  while (run.sync.size() < static_cast<std::size_t>(total)) {
    std::int64_t firstSet = 0, timeNs = 0;
    if (!Check(GetAiStamped(index, blockSets, 0x01, block.data(), 5000, &firstSet, &timeNs), "GetAiStamped")) {
      return false;
    }
    run.Add(firstSet, timeNs, block.data(), blockSets);
  }
  return true;
}

// The truth is read while the device is still open, so call this after the reading has ended.
void FinishLocal(int index, Run& run) {
  GetSimTriggerTime(index, &run.truth.triggerNs);
  GetSimSampleRate(index, &run.truth.rate);
  run.deviceDropped = GetSimDroppedSets(index);
  CloseDevice(index);
}

bool ReadTruthFile(const std::string& path, int device, Run& run) {
  std::ifstream file(path);
  std::string line;
  bool found = false;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    int number = -1;
    Truth truth;
    // Expects device number, trigger in ns and rate on a line. Lines that don't parse are skipped,
    // and the last match wins, so a later entry for the same device replaces an earlier one.
    if (fields >> number >> truth.triggerNs >> truth.rate && number == device) {
      run.truth = truth;
      found = true;
    }
  }
  if (!found) std::fprintf(stderr, "align_accuracy: no truth of device %d in %s\n", device, path.c_str());
  return found;
}

#ifdef ORVEX_ALIGN_REMOTE

bool ReadRemote(const std::string& endpoint, double seconds, Run& run) {
  using namespace orvex::net;
  std::string problem;
  std::optional<Endpoint> parsed = ParseEndpoint(endpoint, problem);
  if (!parsed) {
    std::fprintf(stderr, "align_accuracy: %s\n", problem.c_str());
    return false;
  }
  run.remote = true;
  try {
    ReceiverOptions options;
    options.endpoint = *parsed;
    Receiver receiver(options);
    std::vector<float> copy;
    std::size_t wanted = 0;
    std::optional<std::int64_t> firstSet;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 20.0);
    // Next waits in steps of 100 ms, so a silent source still reaches this deadline, 20 s beyond
    // the requested time.
    while (std::chrono::steady_clock::now() < giveUp) {
      std::optional<ReceivedItem> item = receiver.Next(std::chrono::milliseconds(100));
      if (!item) continue;
      if (item->type == ReceivedItem::Type::kDescription) {
        run.nominalRate = item->description.sampleRate;
        // Until a description arrives, wanted stays 0 and the completion test below cannot pass.
        wanted = static_cast<std::size_t>(seconds * run.nominalRate);
      }
      if (item->type == ReceivedItem::Type::kClock) {
        run.clockSynchronised = item->clock.state.synchronised;
        run.clockMaximumErrorNs = item->clock.state.maximumErrorNs;
        run.clockEstimatedErrorNs = item->clock.state.estimatedErrorNs;
      }
      if (item->type != ReceivedItem::Type::kOrdered || item->ordered.type != OrderedItem::Type::kBlock) continue;
      const BlockHeader& header = item->ordered.header;
      if (!firstSet) firstSet = header.firstSet;
      // Channel 0's values come first (the samples are channel-major).
      run.Add(header.firstSet, header.timeNs, FrameFloats(item->ordered.samples, copy), header.count);
      // Set numbers count from the source's start, not from joining. Joined at set 500000 with
      // 6100000 wanted, reading ends once sync reaches 6600000.
      if (wanted > 0 && run.sync.size() >= static_cast<std::size_t>(*firstSet) + wanted) return true;
    }
    std::fprintf(stderr, "align_accuracy: the remote source sent %zu sets in %.0f s\n", run.sync.size(), seconds + 20.0);
    return false;
  } catch (const NetError& error) {
    std::fprintf(stderr, "align_accuracy: %s\n", error.what());
    return false;
  }
}

#else

// Same signature as the network version, so callers compile unchanged and the failure shows up at
// run time.
bool ReadRemote(const std::string&, double, Run&) {
  std::fprintf(stderr, "align_accuracy: built without network streams\n");
  return false;
}

#endif

}  // namespace orvex::bench
