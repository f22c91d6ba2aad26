// What each writer puts in its file, read back byte by byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "progress_bar.h"
#include "raw_writer.h"
#include "sample_writer.h"
#include "wav_writer.h"

namespace orvex::tool {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
std::uint16_t U16At(const std::string& bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// Offset of a chunk's size field after the RIFF header, or npos.
std::size_t FindChunk(const std::string& bytes, const char* tag) {
  for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + ((U32At(bytes, at + 4) + 1) & ~1u)) {
    if (bytes.compare(at, 4, tag) == 0) return at + 4;
  }
  return std::string::npos;
}

class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("orvex-writers-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    info_.channels = {0, 3, 7};
    info_.achievedRate = 1000.0;
    info_.requestedRate = 1000.0;
    info_.libraryVersion = "9.9.9";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Two blocks as GetAi hands them out: set i of channel k is k + i / 1000.
  void WriteTwoBlocks(SampleWriter& writer) {
    for (int block = 0; block < 2; ++block) {
      std::vector<float> data;
      for (std::size_t k = 0; k < info_.channels.size(); ++k) {
        for (int i = 0; i < 3; ++i) data.push_back(static_cast<float>(k) + (block * 3 + i) / 1000.0f);
      }
      writer.Write(data.data(), 3);
    }
    writer.Finish({});
  }

  std::filesystem::path directory_;
  RecordingInfo info_;
};

TEST_F(Writers, CsvHasOneHeaderAndOneRowPerSet) {
  auto path = directory_ / "run.csv";
  auto writer = MakeWriter(FileFormat::kCsv, path, info_);
  WriteTwoBlocks(*writer);
  std::istringstream lines(ReadFile(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "time_s,ch0_V,ch3_V,ch7_V");
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0], "0.00000,0,1,2");
  EXPECT_EQ(rows[4], "0.00400,0.004,1.004,2.004");  // the second block continues the time
}

TEST_F(Writers, WavHeaderDescribesFloatTracksAndIsPatchedAtFinish) {
  info_.achievedRate = 1234.5678;
  info_.plannedSets = 1000;  // more than will be written: Finish must correct the sizes
  auto path = directory_ / "run.wav";
  auto writer = MakeWriter(FileFormat::kWav, path, info_);
  WriteTwoBlocks(*writer);
  const std::string bytes = ReadFile(path);

  ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(U32At(bytes, 4), bytes.size() - 8);
  const std::size_t fmt = FindChunk(bytes, "fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(U16At(bytes, fmt + 4), 3);      // IEEE float
  EXPECT_EQ(U16At(bytes, fmt + 6), 3);      // tracks
  EXPECT_EQ(U32At(bytes, fmt + 8), 1235u);  // rounded rate
  EXPECT_EQ(U32At(bytes, fmt + 12), 1235u * 12);
  EXPECT_EQ(U16At(bytes, fmt + 16), 12);    // block align
  EXPECT_EQ(U16At(bytes, fmt + 18), 32);
  EXPECT_EQ(U32At(bytes, FindChunk(bytes, "fact") + 4), 6u);
  const std::size_t list = FindChunk(bytes, "LIST");
  ASSERT_NE(list, std::string::npos);
  EXPECT_NE(bytes.find("sample rate 1234.567800 S/s", list), std::string::npos);

  const std::size_t data = FindChunk(bytes, "data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(U32At(bytes, data), 6u * 12);
  ASSERT_EQ(bytes.size(), data + 4 + 6 * 12);
  float frames[18];
  std::memcpy(frames, bytes.data() + data + 4, sizeof frames);
  EXPECT_FLOAT_EQ(frames[0], 0.0f);    // set 0: channels 0, 3, 7
  EXPECT_FLOAT_EQ(frames[2], 2.0f);
  EXPECT_FLOAT_EQ(frames[3], 0.001f);  // set 1
  EXPECT_FLOAT_EQ(frames[17], 2.005f);
}

TEST_F(Writers, WavOfUnknownLengthOnAPipeSaysSoInItsSizes) {
  std::vector<char> header = WavWriter::Header(info_, std::nullopt);
  std::string bytes(header.begin(), header.end());
  EXPECT_EQ(U32At(bytes, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(bytes, FindChunk(bytes, "data")), 0xFFFFFFFFu);
}

TEST_F(Writers, WavLimitKeepsTheRiffSizeWithin32Bits) {
  const std::uint64_t maxSets = WavWriter::MaxSetsFor(info_);
  std::vector<char> header = WavWriter::Header(info_, maxSets);
  const std::uint64_t riffSize = header.size() - 8 + maxSets * 12;
  EXPECT_LE(riffSize, 0xFFFFFFFFull);
  EXPECT_GT(riffSize + 12, 0xFFFFFFFFull);
}

TEST_F(Writers, RawIsInterleavedFloatsWithASideFile) {
  info_.calibration = 0;
  auto path = directory_ / "run.raw";
  auto writer = MakeWriter(FileFormat::kRaw, path, info_);
  const std::string started = ReadFile(directory_ / "run.raw.json");
  EXPECT_NE(started.find("\"complete\": false"), std::string::npos);
  WriteTwoBlocks(*writer);

  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 6u * 3 * 4);
  float values[18];
  std::memcpy(values, bytes.data(), sizeof values);
  EXPECT_FLOAT_EQ(values[1], 1.0f);
  EXPECT_FLOAT_EQ(values[4], 1.001f);
  const std::string side = ReadFile(directory_ / "run.raw.json");
  for (const char* field : {"\"channels\": [0, 3, 7]", "\"sets_written\": 6", "\"complete\": true",
                            "\"sample_rate\": 1000", "\"result\": 0, \"meaning\": \"success\""}) {
    EXPECT_NE(side.find(field), std::string::npos) << field << " in\n" << side;
  }
}

// Files may not grow past `bytes` while this lives (ulimit -f): a write beyond fails with EFBIG,
// as one fails with ENOSPC on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

TEST_F(Writers, AFileThatCannotGrowKeepsWholeSetsAndSaysWhatItHolds) {
  const std::size_t setBytes = 4 * info_.channels.size();
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kRaw}) {
    auto path = directory_ / (std::string("full.") + FormatName(format));
    std::unique_ptr<SampleWriter> writer;
    {
      FileSizeLimit limit(3'000'001);  // not a whole number of sets
      writer = MakeWriter(format, path, info_);
      std::vector<float> block(info_.channels.size() * 1000, 0.25f);
      try {
        for (int i = 0; i < 1000; ++i) writer->Write(block.data(), 1000);
        ADD_FAILURE() << "no write failed";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
        EXPECT_NE(std::string(error.what()).find("cannot write to " + path.string()), std::string::npos) << error.what();
      }
      writer->Finish({false, "the disk is full"});
    }
    const std::string bytes = ReadFile(path);
    const std::uint64_t sets = writer->SetsWritten();
    EXPECT_GT(sets, 0u) << FormatName(format);
    EXPECT_LT(sets, writer->SetsAppended()) << FormatName(format);
    if (format == FileFormat::kCsv) {
      EXPECT_EQ(bytes.back(), '\n');
      EXPECT_EQ(static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')), sets + 1);
    } else if (format == FileFormat::kWav) {
      EXPECT_EQ(U32At(bytes, 4), bytes.size() - 8);
      EXPECT_EQ(U32At(bytes, FindChunk(bytes, "fact") + 4), sets);
      const std::size_t data = FindChunk(bytes, "data");
      EXPECT_EQ(U32At(bytes, data), sets * setBytes);
      EXPECT_EQ(bytes.size(), data + 4 + sets * setBytes);
    } else {
      EXPECT_EQ(bytes.size(), sets * setBytes);
      const std::string side = ReadFile(path.string() + ".json");
      for (std::string field : {"\"sets_written\": " + std::to_string(sets), std::string("\"complete\": false"),
                                std::string("\"end\": \"the disk is full\"")}) {
        EXPECT_NE(side.find(field), std::string::npos) << field << " in\n" << side;
      }
    }
  }
}

TEST(ProgressLine, FitsTheWidthAndShowsWhatIsLeft) {
  std::string line = ProgressBar::Line(250000, 1000000, 100000.0, 8000000, 2.0, 100);
  EXPECT_LE(line.size(), 100u);
  EXPECT_NE(line.find("25%"), std::string::npos) << line;
  EXPECT_NE(line.find("250,000/1,000,000 sets"), std::string::npos) << line;
  EXPECT_NE(line.find("2.5 s"), std::string::npos) << line;
  EXPECT_NE(line.find("4.0 MB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("ETA 7.5 s"), std::string::npos) << line;
  EXPECT_LE(ProgressBar::Line(250000, 1000000, 100000.0, 8000000, 2.0, 30).size(), 30u);

  std::string open = ProgressBar::Line(5000, std::nullopt, 1000.0, 0, 0.0, 80);
  EXPECT_EQ(open.find("ETA"), std::string::npos) << open;
  EXPECT_NE(open.find("Ctrl-C"), std::string::npos) << open;
}

}  // namespace
}  // namespace orvex::tool
