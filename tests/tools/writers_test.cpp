// What each writer puts in its files: the stream's timeline with its gaps filled and listed, and
// files that stay honest when the disk fills. Read back here with plain file reads and
// libsndfile; the Python suite reads every format with independent readers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "hdf5_writer.h"
#include "progress_bar.h"
#include "sample_writer.h"
#include "sound_file_writer.h"

namespace orvex::tool {
namespace {

// Binary mode keeps each byte as it is on disk, so sizes and offsets can be compared. A file that
// cannot be opened gives an empty string and no error; callers see that as a size or a search that
// does not match.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copied with memcpy because the offset need not be aligned. The value is in the host's byte
// order, which fits RIFF's little-endian sizes on a little-endian machine. There is no bounds
// check: four bytes must exist from `at`.
std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Offset of a chunk's size field after the RIFF header, or npos.
std::size_t FindChunk(const std::string& bytes, const char* tag) {
  // Chunks begin at byte 12, after "RIFF", its size and "WAVE". Each step passes the 8-byte chunk
  // header and the body, padded to an even length: a body of 5 bytes gives (5 + 1) & ~1 = 6, so
  // the next chunk is 14 bytes on.
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + ((U32At(bytes, at + 4) + 1) & ~1u)) {
    if (bytes.compare(at, 4, tag) == 0) return at + 4;
  }
  return std::string::npos;
}

// Frames of a sound file, as libsndfile reads them.
sf_count_t SoundFrames(const std::filesystem::path& path) {
  // libsndfile wants this zeroed before it opens a file for reading. The frames are counted by
  // decoding them all, so a header that promises more than the file holds does not pass.
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  // No recording has -1 frames, so a file that does not open fails the caller's comparison.
  if (!sound) return -1;
  sf_count_t frames = 0;
  // sf_readf_float counts in frames, each one sample per channel, so 4096 frames need 4096 times
  // the channel count of floats.
  std::vector<float> buffer(4096 * static_cast<std::size_t>(info.channels));
  for (sf_count_t read; (read = sf_readf_float(sound, buffer.data(), 4096)) > 0;) frames += read;
  sf_close(sound);
  return frames;
}

// Gives each test a directory of its own and a description of three channels at 1000 S/s. Tests
// change `info_` before they call MakeWriter.
class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's files.
    directory_ = std::filesystem::temp_directory_path() /
                 ("orvex-writers-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    // Numbers with holes between them, so that a column index taken for a channel number shows:
    // channel 3 is column 1.
    info_.channels = {0, 3, 7};
    // At 1000 S/s set n lies at n milliseconds, which makes the expected times easy to read: set 4
    // is at 0.004 s.
    info_.achievedRate = 1000.0;
    info_.requestedRate = 1000.0;
    info_.device = "virtual device 0";
    info_.libraryVersion = "9.9.9";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Blocks as GetAi hands them out, set n of channel k being k + n / 1000, placed at
  // `firstSets` (three sets each); ends the recording.
  void WriteBlocks(SampleWriter& writer, const std::vector<std::uint64_t>& firstSets) {
    writer.Start(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    for (std::uint64_t first : firstSets) {
      // One channel after the other, not one set after the other: three values of the first
      // channel, then three of the next. The writers have to interleave them. `k` is the column,
      // so channel 7 starts at 2.0.
      std::vector<float> data;
      for (std::size_t k = 0; k < info_.channels.size(); ++k) {
        for (std::uint64_t i = 0; i < 3; ++i) data.push_back(static_cast<float>(k) + static_cast<float>(first + i) / 1000.0f);
      }
      writer.Append({data.data(), 3, 3}, first);
    }
    writer.Finish({true, "all planned sets recorded"});
  }

  std::filesystem::path directory_;
  RecordingInfo info_;
};

// The blocks cover sets 0-2, 3-5 and 8-10. Sets 6 and 7 never come, and the writer can tell only
// from the third block's first set.
TEST_F(Writers, CsvRowsFollowTheTimelineWithLostSetsAsNan) {
  auto path = directory_ / "run.csv";
  auto writer = MakeWriter(FileFormat::kCsv, path, info_, false);
  WriteBlocks(*writer, {0, 3, 8});
  std::istringstream lines(ReadFile(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "time_s,ch0_V,ch3_V,ch7_V");
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  // Nine sets that came and two that were lost; the header line was taken off before.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0], "0.00000,0,1,2");
  EXPECT_EQ(rows[4], "0.00400,0.004,1.004,2.004");  // the second block continues the time
  EXPECT_EQ(rows[6], "0.00600,nan,nan,nan");        // lost, at its own time
  EXPECT_EQ(rows[8], "0.00800,0.008,1.008,2.008");
  // The blocks at 0 and 3 touch, so the step between them must not be listed as a gap.
  ASSERT_EQ(writer->Gaps().size(), 1u);
  EXPECT_EQ(writer->Gaps()[0].firstSet, 6u);
  EXPECT_EQ(writer->Gaps()[0].length, 2u);
}

TEST_F(Writers, RawIsInterleavedFloatsWithASideFileThatListsTheGaps) {
  // A result of 0 is what the side file has to show further down as "success". The three
  // corrections are in column order and come back as separate lists of gains and offsets.
  info_.calibration = 0;
  info_.corrections = {{1.0014f, -2e-5f}, {1.0002f, 0.0f}, {0.9986f, 7e-5f}};
  auto path = directory_ / "run.raw";
  auto writer = MakeWriter(FileFormat::kRaw, path, info_, false);
  EXPECT_FALSE(std::filesystem::exists(directory_ / "run.raw.json"));  // written with the first set
  writer->Start(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // Read between Start and Finish: the side file must say that the recording is incomplete for as
  // long as it runs.
  const std::string started = ReadFile(directory_ / "run.raw.json");
  EXPECT_NE(started.find("\"complete\": false"), std::string::npos) << started;
  EXPECT_NE(started.find("\"start_time\": \"2023-11-14T22:13:20.000000Z\""), std::string::npos) << started;
  const float block[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};  // two sets of channels 0, 3, 7
  writer->Append({block, 2, 2}, 0);
  // The first block ended with set 1, so a block at set 5 leaves sets 2-4 missing. The file then
  // holds 2 + 3 + 2 = 7 sets.
  writer->Append({block, 2, 2}, 5);
  writer->Finish({true, "recorded"});

  const std::string bytes = ReadFile(path);
  // Asserted, not just expected, because the memcpy below reads all 84 bytes.
  ASSERT_EQ(bytes.size(), 7u * 3 * 4);
  float values[21];
  std::memcpy(values, bytes.data(), sizeof values);
  EXPECT_EQ(values[0], 1.0f);
  // The second float of the file is channel 3 in set 0, which is the third of the block: the block
  // lists both sets of channel 0 first.
  EXPECT_EQ(values[1], 3.0f);
  EXPECT_EQ(values[5], 6.0f);
  // Floats 6 to 14 are the three lost sets of three channels. NaN is unequal even to itself, so
  // isnan is the only way to check it.
  for (int i = 6; i < 15; ++i) EXPECT_TRUE(std::isnan(values[i])) << i;
  // Float 15 = 5 sets x 3 channels: the second block begins at its own place on the timeline, not
  // right behind the first.
  EXPECT_EQ(values[15], 1.0f);
  const std::string side = ReadFile(directory_ / "run.raw.json");
  // Each entry is searched for as exact text, so the order of the keys inside a gap and the way
  // numbers are printed are part of what is tested.
  for (const char* field : {"\"channels\": [0, 3, 7]", "\"sets_written\": 7", "\"complete\": true", "\"scale\": 1",
                            "\"gaps\": [{\"first_set\": 2, \"length\": 3, \"estimated\": false, \"cause\": \"host\"}]", "\"lost_sets\": 3",
                            "\"sample_rate\": 1000", "\"result\": 0, \"meaning\": \"success\"",
                            "\"device\": \"virtual device 0\"",
                            "\"gain\": [1.0014, 1.0002, 0.9986], \"offset\": [-2e-05, 0, 7e-05]"}) {
    EXPECT_NE(side.find(field), std::string::npos) << field << " in\n" << side;
  }
}

// A step of the system clock the stamps took on is in the files: how many, and the row of the
// first block after the last one with its size; HDF5 rewrites its attributes in place at the end.
TEST_F(Writers, ClockStepsAreToldInTheFiles) {
  for (FileFormat format : {FileFormat::kRaw, FileFormat::kHdf5}) {
    const auto path = directory_ / (format == FileFormat::kRaw ? "steps.raw" : "steps.h5");
    auto writer = MakeWriter(format, path, info_, false);
    writer->Start(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    const float block[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    writer->Append({block, 2, 2}, 0);
    // One step so far, first seen at row 2, a quarter of a second backwards. It is noted between
    // the two blocks, and row 2 is where the second one starts.
    writer->NoteClockStep(1, 2, -250'000'000);
    writer->Append({block, 2, 2}, 2);
    writer->Finish({true, "recorded"});
    if (format == FileFormat::kRaw) {
      const std::string side = ReadFile(directory_ / "steps.raw.json");
      // The line break and the indent are part of the searched text, so the two keys have to
      // follow each other directly.
      EXPECT_NE(side.find("\"clock_steps\": 1,\n  \"last_clock_step\": {\"row\": 2, \"size_ns\": -250000000}"),
                std::string::npos)
          << side;
      continue;
    }
    // Opened only after Finish, when the attributes have their last values.
    Hdf5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    ASSERT_TRUE(file.Valid());
    for (const auto& [name, expected] : std::vector<std::pair<const char*, std::int64_t>>{
             {"clock_steps", 1}, {"last_clock_step_row", 2}, {"last_clock_step_size_ns", -250'000'000}}) {
      Hdf5Handle attribute(H5Aopen(file.Id(), name, H5P_DEFAULT), H5Aclose);
      std::int64_t value = 0;
      ASSERT_TRUE(attribute.Valid()) << name;
      // HDF5 calls return a negative number on failure. Without this check a failed read would
      // leave `value` at 0 and be reported as a wrong number.
      ASSERT_GE(H5Aread(attribute.Id(), H5T_NATIVE_INT64, &value), 0) << name;
      EXPECT_EQ(value, expected) << name;
    }
  }
}

// The third argument of Append says how many of the sets missing before the block the device
// dropped. The writer puts those last: of the 8 sets missing before set 10, the first 5 become an
// exact gap and the 3 next to the block an estimated one.
TEST_F(Writers, SetsLostOnBothSidesBeforeOneBlockAreAnExactThenAnEstimatedGap) {
  auto path = directory_ / "run.raw";
  auto writer = MakeWriter(FileFormat::kRaw, path, info_, false);
  writer->Start({});
  const float block[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  writer->Append({block, 2, 2}, 0);
  writer->Append({block, 2, 2}, 10, 3);  // sets 2-6 lost on the host, 7-9 dropped by the device
  // The block before ended with set 11, so sets 12-16 are missing. All 5 are estimated, and no
  // exact gap of length zero may be listed.
  writer->Append({block, 2, 2}, 17, 5);  // only dropped by the device
  // Set 19 is the only one missing here, yet 2 are said to be dropped. The refused block must
  // leave nothing behind, which the count of 19 below confirms.
  EXPECT_THROW(writer->Append({block, 2, 2}, 20, 2), std::logic_error);  // more estimated than missing
  writer->Finish({true, "recorded"});
  // 2 + 5 + 3 + 2 + 5 + 2: three blocks and the three gaps between them.
  EXPECT_EQ(writer->SetsWritten(), 19u);
  EXPECT_EQ(writer->ExactGapSets(), 5u);
  // The 3 dropped before the second block and the 5 before the third.
  EXPECT_EQ(writer->EstimatedGapSets(), 8u);
  const std::string side = ReadFile(directory_ / "run.raw.json");
  const std::string gaps = "\"gaps\": [{\"first_set\": 2, \"length\": 5, \"estimated\": false, \"cause\": \"host\"}, "
                           "{\"first_set\": 7, \"length\": 3, \"estimated\": true, \"cause\": \"device\"}, "
                           "{\"first_set\": 12, \"length\": 5, \"estimated\": true, \"cause\": \"device\"}]";
  EXPECT_NE(side.find(gaps), std::string::npos) << side;
}

TEST_F(Writers, EveryFormatHoldsOneRowPerSetOfTheStream) {
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kHdf5, FileFormat::kRaw}) {
    auto writer = MakeWriter(format, directory_ / (std::string("run.") + FormatName(format)), info_, false);
    // Starts at set 2, so the stream opens with a gap of 2 sets. Sets 2-7 follow, 8-99 are lost
    // (92 sets), and 100-105 end it: 106 rows, of which 94 are filled.
    WriteBlocks(*writer, {2, 5, 100, 103});
    EXPECT_EQ(writer->SetsWritten(), 106u) << FormatName(format);
    ASSERT_EQ(writer->Gaps().size(), 2u) << FormatName(format);
    EXPECT_EQ(writer->GapSets(), 2u + 92u) << FormatName(format);
    EXPECT_EQ(writer->Gaps()[1].firstSet, 8u) << FormatName(format);
  }
  // Decoded again with libsndfile, because the writer's own count would not show frames that never
  // reached the file.
  EXPECT_EQ(SoundFrames(directory_ / "run.wav"), 106);
  EXPECT_EQ(SoundFrames(directory_ / "run.flac"), 106);
}

TEST_F(Writers, AnExistingFileIsKeptUnlessReplacing) {
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kHdf5}) {
    auto path = directory_ / (std::string("kept.") + FormatName(format));
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // writer looks at the file.
    std::ofstream(path) << "precious";
    // Refusal has to come from MakeWriter itself, before anything is written: the content is
    // compared right after.
    EXPECT_ANY_THROW(MakeWriter(format, path, info_, false)) << FormatName(format);
    EXPECT_EQ(ReadFile(path), "precious") << FormatName(format);
    // With replacing allowed the same path is accepted. The writer is finished without a Start,
    // which must not throw either.
    EXPECT_NO_THROW(MakeWriter(format, path, info_, true)->Finish({}));
  }
}

// Files may not grow past `bytes` while this lives (ulimit -f): a write beyond fails with EFBIG,
// as one fails with ENOSPC on a full disk.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays, so a process without privileges can
  // raise the soft one again in the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the
    // writer can report.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
  }
  // Limit and handler belong to the whole process, so both are put back before the test reads its
  // files or another test runs.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

TEST_F(Writers, AFileThatCannotGrowKeepsWholeSetsAndSaysWhatItHolds) {
  // Four bytes for each sample of a set: 12 bytes with three channels.
  const std::size_t setBytes = 4 * info_.channels.size();
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kRaw}) {
    auto path = directory_ / (std::string("full.") + FormatName(format));
    std::unique_ptr<SampleWriter> writer;
    {
      // 3,000,001 = 250,000 x 12 + 1, so a raw file filled to the limit would end with one byte of
      // an unfinished set. The braces keep the limit in force through Finish and lift it before
      // the files are read.
      FileSizeLimit limit(3'000'001);  // not a whole number of sets
      writer = MakeWriter(format, path, info_, false);
      writer->Start({});
      std::vector<float> block(info_.channels.size() * 1000);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i));  // FLAC packs no tighter
      try {
        // A thousand blocks would be 12 MB of raw samples, far past the limit. Each block starts
        // where the last one ended, so no gaps are added.
        for (int i = 0; i < 1000; ++i) writer->Append({block.data(), 1000, 1000}, writer->SetsAppended());
        // Reached only when every Append succeeded; the checks below would mean nothing then.
        ADD_FAILURE() << "no write failed";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
        // The user has to learn which file could not grow, so the message must carry its path.
        EXPECT_NE(std::string(error.what()).find("cannot write to " + path.string()), std::string::npos) << error.what();
      }
      // Finish runs with the limit still on: it has to complete header and side file although the
      // data file cannot grow.
      writer->Finish({false, "the disk is full"});
    }
    const std::string bytes = ReadFile(path);
    const std::uint64_t sets = writer->SetsWritten();
    EXPECT_GT(sets, 0u) << FormatName(format);
    // Sets can be accepted by Append and still not reach the file, so the count written may be the
    // smaller one.
    EXPECT_LE(sets, writer->SetsAppended()) << FormatName(format);
    if (format == FileFormat::kCsv) {
      // A last byte other than a newline would be half a row. The one line beyond the sets is the
      // header.
      EXPECT_EQ(bytes.back(), '\n');
      EXPECT_EQ(static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')), sets + 1);
    } else if (format == FileFormat::kWav) {
      // The RIFF size leaves out the tag and the size field itself, 8 bytes together.
      EXPECT_EQ(U32At(bytes, 4), bytes.size() - 8);
      const std::size_t data = FindChunk(bytes, "data");
      EXPECT_EQ(U32At(bytes, data), sets * setBytes);
      // `data` is the offset of the size field, so the samples begin 4 bytes later. Nothing may
      // follow the last whole set.
      EXPECT_EQ(bytes.size(), data + 4 + sets * setBytes);
    } else if (format == FileFormat::kRaw) {
      EXPECT_EQ(bytes.size(), sets * setBytes);
    }
    if (format == FileFormat::kWav || format == FileFormat::kFlac) {
      EXPECT_EQ(SoundFrames(path), static_cast<sf_count_t>(sets)) << FormatName(format);
    }
    if (format != FileFormat::kCsv) {
      const std::string side = ReadFile(path.string() + ".json");
      // The side file must give the same number of sets as the data file, the failed end and the
      // reason passed to Finish.
      for (std::string field : {"\"sets_written\": " + std::to_string(sets), std::string("\"complete\": false"),
                                std::string("\"end\": \"the disk is full\"")}) {
        EXPECT_NE(side.find(field), std::string::npos) << field << " in\n" << side;
      }
    }
  }
}

// The sets of a sound file as its header says, without reading the samples.
sf_count_t HeaderFrames(const std::filesystem::path& path, int* format = nullptr) {
  // Takes the frame count from the header alone, which makes it quick on files of several
  // gigabytes. It shows what the header claims, not that the samples are there; SoundFrames shows
  // that.
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  if (!sound) return -1;
  sf_close(sound);
  // The mask drops the sample encoding and leaves the container type. When the file does not open,
  // `format` is left as it was.
  if (format) *format = info.format & SF_FORMAT_TYPEMASK;
  return info.frames;
}

// What another program finds in a recording that is still being written, as in one whose writer
// was killed: every row appended before the last flush, with header sizes that say so, and the
// gaps in the side file.
TEST_F(Writers, ARecordingIsReadableBeforeItEndsOnceAFlushIsDue) {
  info_.plannedSets = 100000;  // a plain WAV; the open-ended RF64 is below
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kRaw}) {
    auto path = directory_ / (std::string("open.") + FormatName(format));
    auto writer = MakeWriter(format, path, info_, false);
    writer->Start({});
    std::vector<float> block(info_.channels.size() * 1000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i));
    // Nine blocks, 100 sets lost before the fifth.
    for (int i = 0; i < 9; ++i) writer->Append({block.data(), 1000, 1000}, writer->SetsAppended() + (i == 4 ? 100 : 0));
    // KeepCurrent is called once a whole flush interval has passed, so that a flush is due.
    std::this_thread::sleep_for(kFlushInterval);
    writer->KeepCurrent();
    const std::string bytes = ReadFile(path);
    if (format == FileFormat::kCsv) {
      // 9000 sets that came, 100 filled in and the header line.
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 9101);
    } else if (format == FileFormat::kRaw) {
      EXPECT_EQ(bytes.size(), 9100u * 3 * 4);
    } else if (format == FileFormat::kWav) {
      EXPECT_EQ(HeaderFrames(path), 9100);
      EXPECT_EQ(SoundFrames(path), 9100);
    } else {
      EXPECT_EQ(SoundFrames(path), 8192);  // two whole frames; the encoder holds the rest
    }
    if (format != FileFormat::kCsv) {
      const std::string side = ReadFile(path.string() + ".json");
      // The first four blocks hold sets 0-3999, so the gap starts at 4000. It has to be in the
      // side file already, not only after Finish.
      EXPECT_NE(side.find("{\"first_set\": 4000, \"length\": 100, \"estimated\": false, \"cause\": \"host\"}"),
                std::string::npos) << side;
      EXPECT_NE(side.find("\"complete\": false"), std::string::npos) << side;
    }
    writer->Finish({true, "recorded"});
    // Finish brings out the sets the FLAC encoder still held, 9100 - 8192 = 908.
    if (format == FileFormat::kWav || format == FileFormat::kFlac) EXPECT_EQ(SoundFrames(path), 9100);
  }
}

// 4 GiB of samples: in the plain build only, where it takes seconds.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Writers, AnOpenEndedWavPast4GiBIsRf64AndReadableBeforeItEnds) {
  // Eight channels of four bytes make 32 bytes a set, which the set count below divides by.
  info_.channels = {0, 1, 2, 3, 4, 5, 6, 7};
  // No planned length: the writer cannot know at the start whether the data will stay below 4 GiB.
  info_.plannedSets.reset();
  auto path = directory_ / "long.wav";
  auto writer = MakeWriter(FileFormat::kWav, path, info_, false);
  writer->Start({});
  constexpr std::size_t kBlockSets = 1 << 20;
  // The same block is appended again and again, so memory use stays at 32 MiB however long the
  // file grows.
  const std::vector<float> block(info_.channels.size() * kBlockSets, 0.5f);
  // 2^32 / 32 = 134,217,728 sets fill 4 GiB exactly; one more block goes past it by 32 MiB. A
  // 32-bit size would have wrapped.
  const std::uint64_t sets = (std::uint64_t{1} << 32) / 32 + kBlockSets;  // past 4 GiB of data
  while (writer->SetsAppended() < sets) writer->Append({block.data(), kBlockSets, kBlockSets}, writer->SetsAppended());
  std::this_thread::sleep_for(kFlushInterval);
  writer->KeepCurrent();
  int format = 0;
  EXPECT_EQ(HeaderFrames(path, &format), static_cast<sf_count_t>(sets));
  EXPECT_EQ(format, SF_FORMAT_RF64);
  writer->Finish({true, "recorded"});
  EXPECT_EQ(HeaderFrames(path, &format), static_cast<sf_count_t>(sets));
  EXPECT_EQ(format, SF_FORMAT_RF64);
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sound, nullptr);
  std::vector<float> last(8);
  // The last set lies beyond the 4 GiB mark, so reading it checks 64-bit positions without
  // decoding the whole file.
  sf_seek(sound, static_cast<sf_count_t>(sets - 1), SEEK_SET);
  EXPECT_EQ(sf_readf_float(sound, last.data(), 1), 1);
  EXPECT_FLOAT_EQ(last[7], 0.05f);  // 0.5 V on the 10 V range
  sf_close(sound);
  std::filesystem::remove(path);
}
#endif

TEST(FlacFrames, TheHeaderTellsTheSetsOfAFrame) {
  // A size of 0 is the answer for bytes that are no usable frame header; a real frame holds at
  // least one set.
  struct Case {
    std::vector<unsigned char> bytes;
    std::uint64_t sets;
  };
  const Case cases[] = {
      {{0xFF, 0xF8, 0xC9, 0x18, 0x00, 0xC2}, 4096},              // fixed size code 12: 256 << 4
      {{0xFF, 0xF8, 0x19, 0x18, 0x05, 0x00}, 192},
      {{0xFF, 0xF8, 0x59, 0x18, 0x05, 0x00}, 4608},              // 576 << 3
      {{0xFF, 0xF8, 0x69, 0x18, 0x12, 0x63, 0x00}, 100},         // 8-bit size after a one-byte number
      {{0xFF, 0xF8, 0x79, 0x18, 0xC4, 0x80, 0x01, 0x00, 0x00}, 257},  // 16-bit size after a two-byte number
      {{0x66, 0x4C, 0x61, 0x43, 0x00, 0x00}, 0},                 // "fLaC", not a frame
      {{0xFF, 0xF8, 0x09, 0x18, 0x00, 0x00}, 0},                 // reserved size code
  };
  for (const Case& c : cases) EXPECT_EQ(FlacFrameSets(c.bytes.data(), c.bytes.size()), c.sets);
}

TEST(FormatLimits, FlacRefusesWhatItsHeaderCannotHold) {
  // The limit itself is still allowed, and an open-ended recording has no length that could be too
  // long.
  EXPECT_EQ(FormatLimitProblem(FileFormat::kFlac, 655350.0, std::nullopt), "");
  EXPECT_NE(FormatLimitProblem(FileFormat::kFlac, 700000.0, std::nullopt).find("at most 655350 S/s"), std::string::npos);
  // One set above the most a FLAC file can hold. The message has to name the option that the user
  // can shorten.
  EXPECT_NE(FormatLimitProblem(FileFormat::kFlac, 1000.0, SoundFileWriter::kFlacMaxSets + 1).find("--duration"),
            std::string::npos);
  EXPECT_EQ(FormatLimitProblem(FileFormat::kWav, 3e6, std::uint64_t{1} << 40), "");
}

// A row of eight channels is 32 bytes. Half a second of rows is wanted, held between 2048 rows (64
// KiB) and 32768 rows (1 MiB): 200 kS/s asks for 100,000 rows and gets 32768, 1 kS/s asks for 500
// and gets 2048.
TEST(Hdf5Layout, ChunksHoldAFlushIntervalAndAreCompressedWhereTheyFillInOne) {
  struct Case {
    double rate;
    hsize_t chunkRows;
    bool compressed;
  };
  const Case cases[] = {
      {200000.0, 32768, true},     // 1 MiB at most; 6.4 MB/s deflates at a small share of a core
      {20000.0, 10000, true},      // half a second
      {1000.0, 2048, false},       // 64 KiB at least: more than a flush interval to fill
      {1660000.0, 32768, false},   // 53 MB/s: compression could fall behind
  };
  RecordingInfo info;
  info.channels = {0, 1, 2, 3, 4, 5, 6, 7};
  for (const Case& c : cases) {
    info.achievedRate = c.rate;
    EXPECT_EQ(Hdf5Writer::ChunkRows(info), c.chunkRows) << c.rate;
    EXPECT_EQ(Hdf5Writer::Compressed(info), c.compressed) << c.rate;
  }
}

TEST(ProgressLine, ShowsRateLossesAndTimeLeftWithinTheWidth) {
  ProgressFigures figures;
  figures.sets = 250000;
  figures.bytes = 8000000;
  // 250,000 sets in 2 s are 125,000 S/s, and 8,000,000 bytes are 4.0 MB/s. The time left uses the
  // nominal rate: 750,000 / 100,000 = 7.5 s, where the measured one would give 6 s.
  std::string line = ProgressBar::Line(figures, 1000000, 100000.0, 2.0, 120);
  EXPECT_LE(line.size(), 120u);
  for (const char* part : {"25%", "250,000/1,000,000 sets", "125,000 S/s", "no loss", "7.5 s left", "4.0 MB/s"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // A narrow terminal gets a shorter line and never a wrapped one, which could not be redrawn in
  // place.
  EXPECT_LE(ProgressBar::Line(figures, 1000000, 100000.0, 2.0, 30).size(), 30u);

  struct Case {
    std::uint64_t hostLostSets, hostGaps;
    std::int64_t transferErrors, deviceDropped;
    const char* text;
  };
  // The cases fix the wording: "gap" or "gaps" by number, and no brackets at all when there are
  // neither gaps nor failed transfers.
  const Case cases[] = {
      {1200, 2, 1, 0, "1,200 sets lost on the host (2 gaps, 1 transfer failed), 0 dropped by the device"},
      {0, 0, 0, 4500, "0 sets lost on the host, 4,500 dropped by the device"},
      {30, 1, 0, 7, "30 sets lost on the host (1 gap), 7 dropped by the device"},
  };
  for (const Case& c : cases) {
    figures.hostLostSets = c.hostLostSets;
    figures.hostGaps = c.hostGaps;
    figures.transferErrors = c.transferErrors;
    figures.deviceDropped = c.deviceDropped;
    EXPECT_EQ(ProgressBar::LossText(figures), c.text);
  }
  // Without a total there is nothing to count down to, so the line tells how to stop instead.
  std::string open = ProgressBar::Line(figures, std::nullopt, 1000.0, 1.0, 200);
  EXPECT_EQ(open.find("left"), std::string::npos) << open;
  EXPECT_NE(open.find("Ctrl-C"), std::string::npos) << open;
}

}  // namespace
}  // namespace orvex::tool
