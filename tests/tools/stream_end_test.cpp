// When a recording's stream has ended: silence while the process ran, not time that passed while
// it was stopped. The pause itself (SIGSTOP, Ctrl-Z) is exercised end to end by the Python suite.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "acquisition.h"
#include "orvex_sim.h"
#include "stall_watch.h"

namespace orvex::tool {
namespace {

using std::chrono::milliseconds;

TEST(StallWatch, CountsEachWaitAtMostTwiceItsTimeOut) {
  struct Case {
    const char* what;
    std::vector<milliseconds> waits;
    bool ended;
  };
  const Case cases[] = {
      {"ten plain time-outs", std::vector<milliseconds>(10, milliseconds(200)), false},
      {"eleven plain time-outs", std::vector<milliseconds>(11, milliseconds(200)), true},
      {"a 3 s pause, then a few time-outs", {milliseconds(3000), milliseconds(200), milliseconds(200)}, false},
      {"pauses, each a single wait", std::vector<milliseconds>(5, milliseconds(60000)), false},
      {"late time-outs on a loaded machine", std::vector<milliseconds>(8, milliseconds(300)), true},
  };
  for (const Case& c : cases) {
    StallWatch watch(std::chrono::duration<double>(2.1), milliseconds(200));
    bool ended = false;
    for (milliseconds waited : c.waits) ended = watch.NothingAfter(waited);
    EXPECT_EQ(ended, c.ended) << c.what;
  }
  StallWatch watch(std::chrono::duration<double>(1.0), milliseconds(200));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(watch.NothingAfter(milliseconds(200)));
  watch.Arrived();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.NothingAfter(milliseconds(200))) << i;
  EXPECT_TRUE(watch.NothingAfter(milliseconds(200)));
}

std::filesystem::path FreshFolder(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvex-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Waits until `path` exists and the recording has run a little.
void AwaitRecording(const std::filesystem::path& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(path));
  std::this_thread::sleep_for(milliseconds(300));
}

// A device unplugged while it records and not back in time: the library answers at once that
// nothing more comes, and the recording ends (after the silence limit, or the wait for the device
// to come back) with a file that says so.
TEST(StreamEnd, AnUnpluggedDeviceNotBackInTimeEndsTheRecording) {
  struct Case {
    double replugWait;
    const char* ending;
  };
  const Case cases[] = {{0.0, "the device stopped sending: endpoint 0x86: the virtual device is unplugged\""},
                        {1.0, "the device stopped sending: endpoint 0x86: the virtual device is unplugged; it was not "
                              "back within 1 s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("--replug-wait " + std::to_string(c.replugWait));
    const auto folder = FreshFolder("unplug");
    AcquireOptions options;
    options.sources.front().channels = {0, 1};
    options.sources.front().rate = 1000.0;
    options.calibrate = false;
    options.durationSeconds = 60.0;
    options.format = FileFormat::kRaw;
    options.output = folder / "run.raw";
    options.simulated = 1;
    options.replugWaitSeconds = c.replugWait;
    options.progress = ProgressMode::kNone;
    auto recording = std::async(std::launch::async, [&] { return RunAcquire(options); });
    const auto side = folder / "run.raw.json";
    AwaitRecording(side);
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_EQ(UnplugSimDevice(0), 0);
    ASSERT_EQ(recording.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(recording.get(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(10));
    std::ifstream in(side);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("\"complete\": false"), std::string::npos) << text;
    EXPECT_NE(text.find(c.ending), std::string::npos) << text;
    UseSimulatedDevices(0);
    std::filesystem::remove_all(folder);
  }
}

// An int64 or float32 dataset of `columns` columns read whole.
template <typename T>
std::vector<T> ReadTable(hid_t file, const std::string& name, hid_t type, std::size_t columns, std::size_t& rows) {
  const hid_t dataset = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  EXPECT_GE(dataset, 0) << name;
  const hid_t space = H5Dget_space(dataset);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  EXPECT_EQ(dims[1], columns) << name;
  rows = dims[0];
  std::vector<T> values(rows * columns);
  if (rows > 0) H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Sclose(space);
  H5Dclose(dataset);
  return values;
}

// A counting device unplugged and, a moment later, one plugged in again: the recording goes on
// with it as a second segment, right after the last row before, its rows the new stream's sets
// from its first, its time table on the new device's true clock, and the lines say so.
TEST(StreamEnd, ADeviceBackGoesOnAsANewSegment) {
  constexpr double kRate = 1000.0;
  const auto folder = FreshFolder("replug");
  AcquireOptions options;
  options.sources.front().rate = kRate;
  options.calibrate = false;
  options.counting = true;
  options.sets = 3000;
  options.format = FileFormat::kHdf5;
  options.output = (folder / "run.h5").string();
  options.simulated = 1;
  options.replugWaitSeconds = 5.0;
  options.progress = ProgressMode::kNone;
  testing::internal::CaptureStderr();
  auto recording = std::async(std::launch::async, [&] { return RunAcquire(options); });
  AwaitRecording(options.output);
  ASSERT_EQ(UnplugSimDevice(0), 0);
  std::this_thread::sleep_for(milliseconds(700));
  const std::int32_t back = AttachSimDevice(0x04B4, 0x1004);
  ASSERT_EQ(back, 1);
  // Counting is the virtual device's own setting: whoever plugs it in sets it.
  ASSERT_EQ(SetSimCounting(back, 1), 0);
  ASSERT_EQ(recording.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const int status = recording.get();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("device 0 has gone (the stream ended (GetAi: -7"), std::string::npos) << said;
  EXPECT_NE(said.find("waiting up to 5 s for it to come back"), std::string::npos) << said;
  EXPECT_NE(said.find("device 0 is back (virtual, index 0): segment 2 goes on from row "), std::string::npos) << said;
  EXPECT_NE(said.find("2 segments: the stream began anew once, last from row "), std::string::npos) << said;

  const hid_t file = H5Fopen(options.output.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  std::size_t rows = 0;
  const std::vector<float> samples = ReadTable<float>(file, "/samples", H5T_NATIVE_FLOAT, 8, rows);
  ASSERT_EQ(rows, *options.sets);
  std::size_t gaps = 0;
  ReadTable<std::int64_t>(file, "/gaps", H5T_NATIVE_INT64, 4, gaps);
  EXPECT_EQ(gaps, 0u);
  std::size_t segmentRows = 0;
  const std::vector<std::int64_t> segments = ReadTable<std::int64_t>(file, "/segments", H5T_NATIVE_INT64, 4, segmentRows);
  ASSERT_EQ(segmentRows, 2u);
  const std::int64_t secondFirst = segments[4];
  const std::int64_t secondStreamSet = segments[5];
  EXPECT_EQ(segments[0], 0);
  EXPECT_GT(secondFirst, 0);
  EXPECT_LT(secondFirst, 3000);
  EXPECT_EQ(segments[6], 0);  // a local device's stream
  // Every row is its stream's set: the first device's from 0, the one back's from the segment's
  // stream set on.
  std::size_t wrong = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const auto at = static_cast<std::int64_t>(row);
    const std::int64_t set = at < secondFirst ? at : secondStreamSet + at - secondFirst;
    const double code = std::round(samples[row * 8 + 3] * 8388607.0 / 10.0);
    wrong += code != static_cast<double>(set % (1 << 23)) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);

  // The time table's rows of the second segment lie where the device back truly sampled them.
  std::int64_t triggerNs = 0;
  double trueRate = 0.0;
  ASSERT_EQ(GetSimTriggerTime(back, &triggerNs), 0);
  ASSERT_EQ(GetSimSampleRate(back, &trueRate), 0);
  std::size_t timeRows = 0;
  const std::vector<std::int64_t> times = ReadTable<std::int64_t>(file, "/time", H5T_NATIVE_INT64, 2, timeRows);
  std::size_t after = 0;
  for (std::size_t at = 0; at < timeRows; ++at) {
    const std::int64_t row = times[at * 2];
    if (row < secondFirst) continue;
    if (row == secondFirst) {
      EXPECT_EQ(times[at * 2 + 1], segments[7]);
    }
    ++after;
    const double truth =
        static_cast<double>(triggerNs) + static_cast<double>(secondStreamSet + row - secondFirst) / trueRate * 1e9;
    EXPECT_LT(std::abs(static_cast<double>(times[at * 2 + 1]) - truth), 5e6) << "row " << row;
  }
  EXPECT_GE(after, 2u);
  // The time away shows between the first segment's line and the second's first stamp.
  ASSERT_LT(times[0], secondFirst);
  std::size_t lastBefore = 0;
  for (std::size_t at = 0; at < timeRows; ++at) lastBefore = times[at * 2] < secondFirst ? at : lastBefore;
  const double endOfFirst = static_cast<double>(times[lastBefore * 2 + 1]) +
                            static_cast<double>(secondFirst - times[lastBefore * 2]) / kRate * 1e9;
  EXPECT_GT(static_cast<double>(segments[7]) - endOfFirst, 0.6e9);
  H5Fclose(file);
  UseSimulatedDevices(0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvex::tool
