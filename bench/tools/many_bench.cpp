// Many devices into one recording, as orvex acquire records them (the recorder's own code:
// RecordSources, a thread per source, the shared HDF5 file), and what it costs.
//
//   many_bench sixteen [seconds] [--format hdf5|raw] [--latency MS[,MS]] [--folder DIR]
//                 sixteen virtual devices, 8 channels at 100 kS/s each, into one recording
//   many_bench limit   [seconds] [--format hdf5|raw] [--latency MS[,MS]] [--folder DIR] [--compress-all]
//                 two virtual devices, 8 channels at 1,664,062.5 S/s each (the most a USB 2.0
//                 bus carries; each device on a bus of its own), into one recording
//
// --compress-all: HDF5 compresses at any rate (the recorder compresses up to 8 MB/s per source).
// --latency: the read latency each source asks of the library (SetReadLatency; the recorder's
// is 10 ms); with two values the sources take them in turn (device 0 the first, 1 the second,
// ...), so that both are measured side by side in one run. Default 10,2.
//
// The recording runs for 1 + seconds; the measured seconds begin after the first. CPU, as shares
// of one core over them, per device: the library's reader thread of the device (which also
// serves the virtual device) and the recorder's thread of the source (GetAi, placing, the
// writer, compression), grouped by latency; and the whole process. Lost sets: the recording's
// exit status is 0 only when nothing was lost (the summary lines say what was).
// Prints one line of name=value pairs per latency group and one for the run.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "acquisition.h"
#include "block_source.h"
#include "device_session.h"
#include "device_setup.h"
#include "hdf5_writer.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "source_options.h"

namespace orvex::tool {
namespace {

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.push_back(std::stol(task.path().filename()));
  }
  return ids;
}

// Nanoseconds on a CPU per thread of this process.
std::map<long, double> ThreadCpu() {
  std::map<long, double> cpu;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0.0;
    if (schedstat >> ns) cpu[std::stol(task.path().filename())] = ns;
  }
  return cpu;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A local device that tells which threads are its library reader and its recorder.
class MeasuredSource : public BlockSource {
 public:
  MeasuredSource(int index, const std::vector<int>& channels, double rate, int latencyMs)
      : inner_(index, channels, rate, latencyMs) {}
  void Start() override {
    const std::vector<long> before = ThreadIds();
    inner_.Start();
    for (long tid : ThreadIds()) {
      if (std::find(before.begin(), before.end(), tid) == before.end()) readerTid = tid;
    }
  }
  SourceRead Read(std::size_t want, std::chrono::milliseconds timeout) override {
    if (recorderTid.load() < 0) recorderTid = ThreadId();
    return inner_.Read(want, timeout);
  }
  void Stop() override { inner_.Stop(); }
  SourceLosses Losses() const override { return inner_.Losses(); }

  long readerTid = -1;
  std::atomic<long> recorderTid{-1};

 private:
  DeviceBlockSource inner_;
};

void Say(const std::string& line) { std::fprintf(stderr, "orvex: %s\n", line.c_str()); }

int Run(int devices, double rate, double seconds, FileFormat format, const std::vector<int>& latencies,
        const std::filesystem::path& folder) {
  AcquireOptions options;
  options.sources.assign(static_cast<std::size_t>(devices), SourceSettings{});
  for (int device = 0; device < devices; ++device) {
    options.sources[static_cast<std::size_t>(device)].device = device;
    options.sources[static_cast<std::size_t>(device)].rate = rate;
  }
  options.calibrate = false;
  options.durationSeconds = 1.0 + seconds;
  options.format = format;
  options.output = (folder / (format == FileFormat::kHdf5 ? "many.h5" : "many.raw")).string();
  options.force = true;
  options.progress = ProgressMode::kNone;
  if (UseSimulatedDevices(devices) != ORVEX_OK) return 1;

  std::vector<std::unique_ptr<DeviceSession>> sessions;
  std::vector<std::unique_ptr<MeasuredSource>> measured;
  std::vector<RecordedSource> sources;
  for (const SourceSettings& settings : options.sources) {
    sessions.push_back(std::make_unique<DeviceSession>(settings.device, true));
    const Configured configured = Configure(settings, options, Say);
    RecordingInfo info;
    info.channels = settings.channels;
    info.rangeVolts = 10.0f;
    info.rangesVolts = settings.ColumnRanges();
    info.coupling = settings.coupling;
    info.referenceClock = "internal";
    info.requestedRate = rate;
    info.achievedRate = configured.achievedRate;
    info.fullScale = configured.fullScale;
    info.device = "virtual device " + std::to_string(settings.device);
    info.sourceId = "device" + std::to_string(settings.device);
    info.libraryVersion = GetOrvexVersion();
    const int latency = latencies[static_cast<std::size_t>(settings.device) % latencies.size()];
    measured.push_back(std::make_unique<MeasuredSource>(settings.device, settings.channels, configured.achievedRate,
                                                        latency));
    sources.push_back(RecordedSource{measured.back().get(), info, "device " + std::to_string(settings.device)});
  }
  SpaceReserve reserve;
  int status = -1;
  std::thread recording([&] { status = RecordSources(options, sources, reserve); });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::map<long, double> before = ThreadCpu();
  const double processBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 0.2));
  const std::map<long, double> after = ThreadCpu();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double processCpu = ProcessCpuSeconds() - processBefore;
  recording.join();

  const auto used = [&](long tid) {
    const auto a = after.find(tid), b = before.find(tid);
    return a != after.end() && b != before.end() ? (a->second - b->second) * 1e-9 : 0.0;
  };
  struct Group {
    int devices = 0;
    double reader = 0.0, recorder = 0.0;
  };
  std::map<int, Group> groups;
  for (int device = 0; device < devices; ++device) {
    const MeasuredSource& source = *measured[static_cast<std::size_t>(device)];
    Group& group = groups[latencies[static_cast<std::size_t>(device) % latencies.size()]];
    ++group.devices;
    group.reader += used(source.readerTid);
    group.recorder += used(source.recorderTid.load());
  }
  const char* name = format == FileFormat::kHdf5 ? "hdf5" : "raw";
  for (const auto& [latency, group] : groups) {
    std::printf("  latency=%dms devices=%d library_reader_cpu_per_device=%.3f%% recorder_cpu_per_device=%.3f%%\n",
                latency, group.devices, 100.0 * group.reader / wall / group.devices,
                100.0 * group.recorder / wall / group.devices);
  }
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(folder, error)) bytes += file.file_size(error);
  std::printf("devices=%d rate=%.1f format=%s compressed=%s seconds=%.1f cores=%ld process_cpu=%.1f%% "
              "file_mb=%.1f status=%d (%s)\n",
              devices, rate, name,
              format == FileFormat::kHdf5 && Hdf5Writer::Compressed(sources.front().info) ? "yes" : "no", wall,
              sysconf(_SC_NPROCESSORS_ONLN), 100.0 * processCpu / wall, static_cast<double>(bytes) / 1e6, status,
              status == 0 ? "nothing lost" : "sets lost or a failure");
  sessions.clear();
  UseSimulatedDevices(0);
  return status;
}

}  // namespace
}  // namespace orvex::tool

int main(int argc, char** argv) {
  using orvex::tool::FileFormat;
  int devices = 0;
  double rate = 0.0, seconds = 10.0;
  FileFormat format = FileFormat::kHdf5;
  std::vector<int> latencies{10, 2};
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "sixteen") {
      devices = 16;
      rate = 100'000.0;
    } else if (arg == "limit") {
      devices = 2;
      rate = 1'664'062.5;
    } else if (arg == "--format" && i + 1 < argc) {
      format = std::strcmp(argv[++i], "raw") == 0 ? FileFormat::kRaw : FileFormat::kHdf5;
    } else if (arg == "--compress-all") {
      orvex::tool::Hdf5Writer::CompressUpTo(1e12);
    } else if (arg == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (arg == "--latency" && i + 1 < argc) {
      latencies.clear();
      const std::string list = argv[++i];
      for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        latencies.push_back(std::atoi(list.substr(from, comma - from).c_str()));
        from = comma + 1;
      }
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (devices == 0 || !(seconds > 0.5) || latencies.empty()) {
    std::fprintf(stderr, "usage: many_bench sixteen|limit [seconds] [--format hdf5|raw] [--latency MS[,MS]] "
                         "[--folder DIR]\n");
    return 1;
  }
  const bool own = folder.empty();
  if (own) folder = std::filesystem::temp_directory_path() / ("orvex-many-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int status = 1;
  try {
    status = orvex::tool::Run(devices, rate, seconds, format, latencies, folder);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "many_bench: %s\n", error.what());
  }
  if (own) std::filesystem::remove_all(folder);
  return status;
}
