// Several virtual devices recorded into one HDF5 file, in-process, so that each source's time
// table can be held against the instants the devices truly sampled at (GetSimTriggerTime and
// GetSimSampleRate), and counting devices prove that no set was lost or repeated.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "acquisition.h"
#include "sample_writer.h"
#include "orvex_sim.h"

namespace orvex::tool {
namespace {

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

TEST(ManySources, EveryDeviceHasItsSetsAndATimeTableOnItsTrueClock) {
  constexpr double kRate = 20000.0;
  constexpr double kPpm[] = {0.0, 200.0};
  ASSERT_EQ(UseSimulatedDevices(2), 0);
  for (int device = 0; device < 2; ++device) ASSERT_EQ(SetSimClockError(device, kPpm[device]), 0);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("orvex-many-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  AcquireOptions options;
  options.sources.assign(2, SourceSettings{});
  for (int device = 0; device < 2; ++device) {
    options.sources[static_cast<std::size_t>(device)].device = device;
    options.sources[static_cast<std::size_t>(device)].rate = kRate;
  }
  options.calibrate = false;
  options.counting = true;
  options.sets = 50'000;  // 2.5 s
  options.format = FileFormat::kHdf5;
  options.output = (folder / "run.h5").string();
  options.progress = ProgressMode::kNone;
  ASSERT_EQ(RunAcquire(options), 0);

  const hid_t file = H5Fopen(options.output.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (int device = 0; device < 2; ++device) {
    SCOPED_TRACE("device " + std::to_string(device));
    const std::string node = "/sources/device" + std::to_string(device);
    std::size_t rows = 0;
    const std::vector<float> samples = ReadTable<float>(file, node + "/samples", H5T_NATIVE_FLOAT, 8, rows);
    ASSERT_EQ(rows, *options.sets);
    std::size_t wrong = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      // A counting device sends its set's number as the code: volts x 8388607 / 10.
      const double code = std::round(samples[row * 8 + 3] * 8388607.0 / 10.0);
      wrong += code != static_cast<double>(row % (1 << 23)) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    std::size_t gaps = 0;
    ReadTable<std::int64_t>(file, node + "/gaps", H5T_NATIVE_INT64, 4, gaps);
    EXPECT_EQ(gaps, 0u);

    std::int64_t triggerNs = 0;
    double trueRate = 0.0;
    ASSERT_EQ(GetSimTriggerTime(device, &triggerNs), 0);
    ASSERT_EQ(GetSimSampleRate(device, &trueRate), 0);
    std::size_t timeRows = 0;
    const std::vector<std::int64_t> times = ReadTable<std::int64_t>(file, node + "/time", H5T_NATIVE_INT64, 2, timeRows);
    // About one a second, the first at row 0.
    ASSERT_GE(timeRows, 2u);
    EXPECT_LE(timeRows, 4u);
    EXPECT_EQ(times[0], 0);
    for (std::size_t at = 0; at < timeRows; ++at) {
      const std::int64_t row = times[at * 2];
      const double truth = static_cast<double>(triggerNs) + static_cast<double>(row) / trueRate * 1e9;
      EXPECT_LT(std::abs(static_cast<double>(times[at * 2 + 1]) - truth), 1e6) << "row " << row;
      if (at > 0) {
        EXPECT_NEAR(static_cast<double>(row - times[at * 2 - 2]), kRate, kRate * 0.1);
      }
    }
    // The rate the table gives over its span is the true one, within the stamps' jitter.
    const double span = static_cast<double>(times[(timeRows - 1) * 2 + 1] - times[1]) / 1e9;
    const double tableRate = static_cast<double>(times[(timeRows - 1) * 2]) / span;
    EXPECT_NEAR(tableRate / trueRate, 1.0, 50e-6);
    std::size_t segments = 0;
    ReadTable<std::int64_t>(file, node + "/segments", H5T_NATIVE_INT64, 4, segments);
    EXPECT_EQ(segments, 1u);
  }
  // The recording's reference time, before every source's first set.
  std::int64_t referenceNs = 0;
  const hid_t attribute = H5Aopen(file, "reference_time_ns", H5P_DEFAULT);
  ASSERT_GE(attribute, 0);
  H5Aread(attribute, H5T_NATIVE_INT64, &referenceNs);
  H5Aclose(attribute);
  std::int64_t firstTrigger = 0;
  GetSimTriggerTime(0, &firstTrigger);
  EXPECT_LE(referenceNs, firstTrigger);
  EXPECT_LT(firstTrigger - referenceNs, 5'000'000'000);
  H5Fclose(file);
  std::filesystem::remove_all(folder);
  UseSimulatedDevices(0);
}

// A fact measured over the whole recording is stated at its end: HDF5's attribute, made NaN at
// the start (SWMR allows no new one later), holds it, and so does the side file.
TEST(ManySources, AFactMeasuredAtTheEndIsInTheFiles) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("orvex-measured-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  RecordingInfo info;
  info.channels = {0};
  info.rangeVolts = 10.0f;
  info.achievedRate = 1000.0;
  info.measuredFacts = {"offset_s", "never_measured"};
  for (const FileFormat format : {FileFormat::kHdf5, FileFormat::kRaw}) {
    const std::string path = (folder / (format == FileFormat::kHdf5 ? "m.h5" : "m.raw")).string();
    std::unique_ptr<SampleWriter> writer = MakeWriter(format, path, info, false);
    writer->Start(std::chrono::system_clock::now());
    const float values[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    writer->Append(SampleBlock{values, 4, 4}, 0);
    writer->SetMeasuredFact("offset_s", 1.25e-5);
    EXPECT_THROW(writer->SetMeasuredFact("not_named", 1.0), std::logic_error);
    writer->Finish({true, "recorded"});
    if (format == FileFormat::kHdf5) {
      const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
      ASSERT_GE(file, 0);
      double offset = 0.0, never = 0.0;
      const hid_t a = H5Aopen(file, "offset_s", H5P_DEFAULT), b = H5Aopen(file, "never_measured", H5P_DEFAULT);
      H5Aread(a, H5T_NATIVE_DOUBLE, &offset);
      H5Aread(b, H5T_NATIVE_DOUBLE, &never);
      H5Aclose(a);
      H5Aclose(b);
      H5Fclose(file);
      EXPECT_EQ(offset, 1.25e-5);
      EXPECT_TRUE(std::isnan(never));
    } else {
      std::ifstream side(path + ".json");
      const std::string text((std::istreambuf_iterator<char>(side)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("\"measured\": {\"offset_s\": 1.25e-05, \"never_measured\": null}"), std::string::npos)
          << text;
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvex::tool
