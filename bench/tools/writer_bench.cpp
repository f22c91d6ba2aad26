// The writers' own speed: eight channels at 200 kS/s in the tool's 50 ms blocks, into a file in
// the temporary folder (or BENCH_DIR). The baseline writes the same bytes the raw writer produces
// without laying them out (one copy into the file), in the same run. Each iteration is 50 ms of
// signal: CPU time per iteration over 50 ms is the share of a core a writer needs to keep up.
// The *Clipping cases count the clipped samples of every block as the tool does (the full-scale
// levels of the 10 V range), beside the same writer without.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace {

using orvex::tool::FileFormat;

constexpr double kRate = 200000.0;
constexpr std::size_t kSets = 10000;  // 50 ms
constexpr std::size_t kChannels = 8;
constexpr std::uint64_t kFileBytes = 256u << 20;

std::filesystem::path BenchFile(const char* name) {
  const char* folder = std::getenv("BENCH_DIR");
  return std::filesystem::path(folder ? folder : std::filesystem::temp_directory_path().string()) /
         (std::string("orvex-bench-") + std::to_string(::getpid()) + name);
}

// The virtual device's signal: a DC level per channel with 50 uV of noise, on the 24-bit grid.
std::vector<float> Block() {
  std::vector<float> data(kSets * kChannels);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double volts = 0.5 + 0.5 * static_cast<double>(i / kSets) + 50e-6 * ((noise >> 8) / 8388608.0 - 1.0);
    data[i] = static_cast<float>(std::round(volts / 10.0 * 8388607.0) * 10.0 / 8388607.0);
  }
  return data;
}

orvex::tool::RecordingInfo Info(bool countClipping) {
  orvex::tool::RecordingInfo info;
  if (countClipping) info.fullScale.assign(kChannels, {-10.000001f, 10.0f});
  info.channels = {0, 1, 2, 3, 4, 5, 6, 7};
  info.achievedRate = kRate;
  info.requestedRate = kRate;
  info.libraryVersion = "bench";
  return info;
}

std::unique_ptr<orvex::tool::SampleWriter> Started(FileFormat format, const std::filesystem::path& path,
                                                    bool countClipping) {
  auto writer = orvex::tool::MakeWriter(format, path, Info(countClipping), true);
  writer->Start(std::chrono::system_clock::now());
  return writer;
}

void Writer(benchmark::State& state, FileFormat format, const char* name, bool countClipping = false) {
  std::vector<float> data = Block();
  auto path = BenchFile(name);
  {
    auto writer = Started(format, path, countClipping);
    for (auto _ : state) {
      writer->Append({data.data(), kSets, kSets}, writer->SetsAppended());
      // A new file every 256 MB, so that every case writes into files of the same sizes.
      if (writer->BytesWritten() > kFileBytes) {
        state.PauseTiming();
        writer->Finish({});
        writer = Started(format, path, countClipping);
        state.ResumeTiming();
      }
    }
    writer->Finish({});
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".json");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSets));
}

void BM_Csv(benchmark::State& state) { Writer(state, FileFormat::kCsv, ".csv"); }
void BM_Wav(benchmark::State& state) { Writer(state, FileFormat::kWav, ".wav"); }
void BM_Flac(benchmark::State& state) { Writer(state, FileFormat::kFlac, ".flac"); }
void BM_Hdf5(benchmark::State& state) { Writer(state, FileFormat::kHdf5, ".h5"); }
void BM_Raw(benchmark::State& state) { Writer(state, FileFormat::kRaw, ".raw"); }
void BM_RawClipping(benchmark::State& state) { Writer(state, FileFormat::kRaw, ".raw", true); }
void BM_Hdf5Clipping(benchmark::State& state) { Writer(state, FileFormat::kHdf5, ".h5", true); }

void BM_BaselineWriteBytes(benchmark::State& state) {
  std::vector<float> data = Block();
  auto path = BenchFile(".bytes");
  {
    auto file = std::make_unique<orvex::tool::OutputFile>(path, true);
    for (auto _ : state) {
      file->Write(std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
      if (file->BytesWritten() > kFileBytes) {
        state.PauseTiming();
        file->Close();
        file = std::make_unique<orvex::tool::OutputFile>(path, true);
        state.ResumeTiming();
      }
    }
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSets));
}

BENCHMARK(BM_BaselineWriteBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawClipping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hdf5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hdf5Clipping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
