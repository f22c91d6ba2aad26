// Files are created, never followed: a link planted at any name the tool writes (the output, its
// side file, a working file) is never written through; --force replaces the link itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "file_creation.h"
#include "sample_writer.h"

namespace orvex::tool {
namespace {

namespace fs = std::filesystem;

// Real writers and the working file functions run in a private temporary directory where symbolic
// links have been planted at the names about to be written. PlantLink points a link at a victim
// file holding "precious", Record drives a writer from Start to Finish, and ReadFile then shows
// whether the victim was touched. SetUp makes the directory and the recording's description afresh
// for each test, and TearDown removes the directory with whatever is left in it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    directory_ = fs::temp_directory_path() / ("orvex-creation-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    info_.channels = {0, 1};
    info_.achievedRate = 1000.0;
    info_.requestedRate = 1000.0;
    // Matches the one block of four sets that Record appends, so that its closing words hold.
    info_.plannedSets = 4;
  }
  void TearDown() override { fs::remove_all(directory_); }

  // A file "precious" that a link at `name` points to.
  fs::path PlantLink(const std::string& name, const std::string& victim) {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the link is made.
    std::ofstream(directory_ / victim) << "precious";
    fs::create_symlink(directory_ / victim, directory_ / name);
    // The victim is returned, not the link: reading it later shows whether something wrote through
    // the link.
    return directory_ / victim;
  }

  void Record(FileFormat format, const fs::path& path, bool replace) {
    auto writer = MakeWriter(format, path, info_, replace);
    writer->Start({});
    // Eight values for the two channels of info_, four sets in all.
    const float block[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    writer->Append({block, 4, 4}, 0);
    writer->Finish({true, "all planned sets recorded"});
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    // The iterator lists a link under its own name, so planted links are counted like files.
    for (const auto& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename());
    return names;
  }

  fs::path directory_;
  RecordingInfo info_;
};

TEST_F(FileCreation, OutputsAreJudgedAsWhatTheyNameWithoutOpeningThem) {
  const fs::path fifo = directory_ / "fifo";
  // Opening a FIFO for writing normally waits for a reader, and there is none here: a judgement
  // that opened the path could hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, directory_ / "link-to-fifo");
  std::ofstream(directory_ / "file") << "x";
  struct Case {
    std::string path;
    OutputKind kind;
  };
  const Case cases[] = {
      {"-", OutputKind::kStandardOutput},
      {"/dev/stdout", OutputKind::kStandardOutput},  // a link to this process's descriptor 1
      {"/dev/zero", OutputKind::kCharacterDevice},
      {fifo, OutputKind::kFifo},
      {directory_ / "link-to-fifo", OutputKind::kFifo},
      {directory_ / "file", OutputKind::kFile},
      {directory_ / "missing", OutputKind::kFile},
  };
  for (const Case& c : cases) EXPECT_EQ(OutputKindOf(c.path), c.kind) << c.path;
  EXPECT_TRUE(IsStream(OutputKind::kFifo));
  EXPECT_FALSE(IsStream(OutputKind::kBlockDevice));
  EXPECT_TRUE(IsWrittenAsGiven(OutputKind::kBlockDevice));
}

TEST_F(FileCreation, ALinkAtTheOutputIsRefusedOrReplacedButNeverWrittenThrough) {
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kHdf5, FileFormat::kRaw}) {
    const std::string name = std::string("run.") + FormatName(format);
    const fs::path victim = PlantLink(name, name + ".victim");
    // The refusal may come from any step, as the whole of Record is inside the expectation.
    EXPECT_ANY_THROW(Record(format, directory_ / name, false)) << name;
    EXPECT_TRUE(fs::is_symlink(directory_ / name)) << name;
    Record(format, directory_ / name, true);
    EXPECT_FALSE(fs::is_symlink(directory_ / name)) << name;
    // is_regular_file follows links and would accept the planted one as well; the is_symlink check
    // before it is what proves the replacement.
    EXPECT_TRUE(fs::is_regular_file(directory_ / name)) << name;
    EXPECT_EQ(ReadFile(victim), "precious") << name;
  }
}

TEST_F(FileCreation, SideFilesGoThroughUniqueWorkingFilesAndLeaveNoneBehind) {
  // The name the side file's new version once had, and the side file itself, both planted.
  const fs::path oldWorking = PlantLink("run.wav.json.new", "victim.new");
  const fs::path side = PlantLink("run.wav.json", "victim.side");
  // Fixed so that the expected mode does not depend on the user's mask: 0666 without the bits of
  // 022 is 0644. It applies to the whole process and is therefore put back right after the
  // recording.
  const mode_t saved = ::umask(022);
  Record(FileFormat::kWav, directory_ / "run.wav", true);
  ::umask(saved);
  EXPECT_EQ(ReadFile(oldWorking), "precious");
  EXPECT_EQ(ReadFile(side), "precious");
  EXPECT_FALSE(fs::is_symlink(directory_ / "run.wav.json"));
  EXPECT_NE(ReadFile(directory_ / "run.wav.json").find("\"complete\": true"), std::string::npos);
  // Working files renamed into place keep the mode a created file has.
  for (const char* name : {"run.wav", "run.wav.json"}) {
    struct stat status {};
    ASSERT_EQ(::stat((directory_ / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << name;
  }
  // The exact set shows that no working file stayed behind; run.wav.json.new is still the planted
  // link.
  EXPECT_EQ(Names(), (std::set<std::string>{"run.wav", "run.wav.json", "run.wav.json.new", "victim.new", "victim.side"}));
}

TEST_F(FileCreation, WorkingFilesAreFreshAndMovedIntoPlaceOnlyAsAllowed) {
  const fs::path target = directory_ / "target";
  std::string first, second;
  const int a = CreateWorkingFile(target, first);
  // The same target a second time, while the first file exists, must yield another name.
  const int b = CreateWorkingFile(target, second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  // In the target's own directory, a rename stays within one file system.
  EXPECT_EQ(fs::path(first).parent_path(), directory_);
  // Neither call may have used the fixed name that WorkingName gives for this target.
  EXPECT_FALSE(fs::exists(WorkingName(target)));

  std::ofstream(target) << "kept";
  try {
    MoveIntoPlace(first, target, false);
    ADD_FAILURE() << "an existing target was replaced";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(ReadFile(target), "kept");
  MoveIntoPlace(first, target, true);
  // Nothing was written to the working file, so an empty target proves that it took the place of
  // "kept".
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
}  // namespace orvex::tool
