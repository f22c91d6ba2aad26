// Writes one recording in every format from synthetic blocks with known gaps, for the Python
// suite to read back with independent readers (h5py, soundfile, sox):
//   timeline_writer FOLDER
// FOLDER/timeline.{csv,wav,flac,h5,raw}: channels 0, 3 and 7 on the 1 V range at 1000 S/s, set n
// of channel k being 0.9 sin(2 pi n / 100 + k) V, 1000 sets in blocks of 100 with sets 300-349
// (exact) and 600 (estimated) lost. The channels are named "strain", "ch3" (the default) and
// "temp", in "ue", "V" and "degC" with scales 1250:0, 1:0 and 100:-50; channel 0 counts as clipped
// at 0.8 V (its full-scale levels -0.8 and 0.8), the others at 2 V; --meta operator=ana, run=7
// and a comment.
#include <cmath>
#include <cstdio>
#include <exception>
#include <numbers>
#include <string>
#include <vector>

#include "sample_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: timeline_writer FOLDER\n");
    return 2;
  }
  using namespace orvex::tool;
  RecordingInfo info;
  info.channels = {0, 3, 7};
  info.rangeVolts = 1.0f;
  info.requestedRate = 1000.0;
  info.achievedRate = 1000.0;
  info.plannedSets = 1000;
  info.device = "virtual device 0 (04b4:1004)";
  info.simulated = true;
  info.libraryVersion = "0.0.0";
  info.names = {"strain", "", "temp"};
  info.units = {"ue", "", "degC"};
  info.scales = {{1250.0, 0.0}, {1.0, 0.0}, {100.0, -50.0}};
  info.fullScale = {{-0.8f, 0.8f}, {-2.0f, 2.0f}, {-2.0f, 2.0f}};
  info.meta = {{"operator", "ana"}, {"run", "7"}};
  info.comment = "bench run, two gaps";
  // The blocks that arrived: their first set, their length, and how many of the sets lost
  // before them are an estimate.
  struct Arrived {
    std::uint64_t first, sets, estimated;
  };
  const Arrived arrived[] = {{0, 100, 0},   {100, 100, 0}, {200, 100, 0}, {350, 50, 0},  {400, 100, 0},
                             {500, 100, 0}, {601, 99, 1},  {700, 100, 0}, {800, 100, 0}, {900, 100, 0}};
  try {
    for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kHdf5, FileFormat::kRaw}) {
      const std::string extension = format == FileFormat::kHdf5 ? "h5" : FormatName(format);
      auto writer = MakeWriter(format, std::string(argv[1]) + "/timeline." + extension, info, true);
      writer->Start(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
      for (const Arrived& block : arrived) {
        std::vector<float> data;  // channel-major, as GetAi hands it out
        for (std::size_t k = 0; k < info.channels.size(); ++k) {
          for (std::uint64_t set = block.first; set < block.first + block.sets; ++set) {
            data.push_back(static_cast<float>(
                0.9 * std::sin(2 * std::numbers::pi * static_cast<double>(set) / 100.0 + static_cast<double>(k))));
          }
        }
        writer->Append({data.data(), block.sets, block.sets}, block.first, block.estimated);
      }
      writer->Finish({true, "all planned sets recorded"});
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "timeline_writer: %s\n", error.what());
    return 1;
  }
  return 0;
}
