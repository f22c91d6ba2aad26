// When a recording's stream has ended: silence while the process ran, not time that passed while
// it was stopped. The pause itself (SIGSTOP, Ctrl-Z) is exercised end to end by the Python suite.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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

// A device unplugged while it records: the library answers at once that nothing more comes, and
// the recording ends after the silence limit with a file that says so.
TEST(StreamEnd, AnUnpluggedDeviceEndsTheRecording) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvex-unplug-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  AcquireOptions options;
  options.sources.front().channels = {0, 1};
  options.sources.front().rate = 1000.0;
  options.calibrate = false;
  options.durationSeconds = 60.0;
  options.format = FileFormat::kRaw;
  options.output = folder / "run.raw";
  options.simulated = 1;
  auto recording = std::async(std::launch::async, [&] { return RunAcquire(options); });
  const auto side = folder / "run.raw.json";
  for (int i = 0; i < 200 && !std::filesystem::exists(side); ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(side));
  std::this_thread::sleep_for(milliseconds(300));
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_EQ(UnplugSimDevice(0), 0);
  ASSERT_EQ(recording.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(recording.get(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(10));
  std::ifstream in(side);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("\"complete\": false"), std::string::npos) << text;
  EXPECT_NE(text.find("the device stopped sending: endpoint 0x86: the virtual device is unplugged"), std::string::npos)
      << text;
  UseSimulatedDevices(0);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvex::tool
