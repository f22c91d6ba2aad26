// The writers' own speed: sets per second each lays out and writes, eight channels, 50 ms blocks
// at 1.66 MS/s, into a file in the temporary folder. The baseline writes the same bytes the raw
// writer produces without laying them out (one copy into the file), in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace {

using orvex::tool::FileFormat;

constexpr std::size_t kSets = 83000;  // 50 ms at 1.66 MS/s
constexpr std::size_t kChannels = 8;
constexpr std::uint64_t kFileBytes = 256u << 20;

std::filesystem::path BenchFile(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("orvex-bench-") + std::to_string(::getpid()) + name);
}

std::vector<float> Block() {
  std::vector<float> data(kSets * kChannels);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5f + static_cast<float>(i % 1000) * 1.2345e-4f;
  return data;
}

orvex::tool::RecordingInfo Info() {
  orvex::tool::RecordingInfo info;
  info.channels = {0, 1, 2, 3, 4, 5, 6, 7};
  info.achievedRate = 1660000.0;
  info.libraryVersion = "bench";
  return info;
}

void Writer(benchmark::State& state, FileFormat format, const char* name) {
  std::vector<float> data = Block();
  auto path = BenchFile(name);
  {
    auto writer = orvex::tool::MakeWriter(format, path, Info());
    for (auto _ : state) {
      writer->Write(data.data(), kSets);
      // A new file every 256 MB, so that every case writes into files of the same sizes.
      if (writer->BytesWritten() > kFileBytes) {
        state.PauseTiming();
        writer->Finish({});
        writer = orvex::tool::MakeWriter(format, path, Info());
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
void BM_Raw(benchmark::State& state) { Writer(state, FileFormat::kRaw, ".raw"); }

void BM_BaselineWriteBytes(benchmark::State& state) {
  std::vector<float> data = Block();
  auto path = BenchFile(".bytes");
  {
    auto file = std::make_unique<orvex::tool::OutputFile>(path);
    for (auto _ : state) {
      file->Write(std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float)));
      if (file->BytesWritten() > kFileBytes) {
        state.PauseTiming();
        file->Close();
        file = std::make_unique<orvex::tool::OutputFile>(path);
        state.ResumeTiming();
      }
    }
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSets));
}

BENCHMARK(BM_BaselineWriteBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Wav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Csv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
