// The sources of the alignment benchmark: local virtual devices driven through the library's
// exports, and a remote source received as `orvex acquire --from` receives it, whose truth the
// serving process wrote down (align_truth_shim).
#pragma once

#include <cstdint>
#include <string>

#include "align_run.h"

namespace orvex::bench {

// One signal on shared time fed to channel 0 of every device: raised-cosine pulses.
struct SyncPulses {
  double volts = 1.0;
  double hz = 10.0;
  double widthSeconds = 200e-6;
  std::int64_t originNs = 0;
};

// A local virtual device at 8 channels x `rate`, transfers sized for 10 ms as a recorder asks,
// the sync pulses on channel 0; `ppm` its clock error (the group's, for a member of one);
// `group` 0 or its clock group with the start offset. Returns false (having said why) on failure.
struct LocalSetup {
  int index = 0;
  double rate = 100000.0;
  double ppm = 0.0;
  int group = 0;
  std::int64_t groupOffsetNs = 0;
};
bool PrepareLocal(const LocalSetup& setup, const SyncPulses& pulses, Run& run);
bool StartLocal(int index);
// Reads channel 0 in blocks of 50 ms, as the recorder does, until `seconds` of sets are in.
bool ReadLocal(int index, double seconds, Run& run);
// The truth and the drops, then the device closed.
void FinishLocal(int index, Run& run);

// The remote source `endpoint` (tcp://HOST:PORT[/SOURCE]) for `seconds` of sets; its clock
// state as the server reports it. Returns false (having said why) on failure.
bool ReadRemote(const std::string& endpoint, double seconds, Run& run);
// The truth of `device` that align_truth_shim wrote into `path` (its last start).
bool ReadTruthFile(const std::string& path, int device, Run& run);

}  // namespace orvex::bench
