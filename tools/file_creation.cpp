/*
 * Decides what an output path refers to and opens it accordingly. Standard output, FIFOs and
 * devices are written as they are; ordinary files are created exclusively, or created under a
 * hidden random name in the target's folder and renamed over it. OpenOutput does this in one go,
 * while WorkingName, CreateWorkingFile and MoveIntoPlace offer the steps separately for a caller
 * that fills the file before it takes its final name. Failures are thrown as std::system_error
 * carrying the errno value and the path.
 */
#include "file_creation.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "space_reserve.h"

namespace orvex::tool {

namespace {

// Tries at most this many working names before giving up (each is 48 random bits).
constexpr int kNameAttempts = 100;

[[noreturn]] void Fail(int error, const char* what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path);
}

// Gives 12 hexadecimal digits from six bytes, high half first, so byte 0x3F adds "3f".
std::string RandomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: the name is still created exclusively, so a guessable one only costs
    // another attempt.
    static std::atomic<unsigned> counter{0};
    // The counter tells apart calls of one process at the same clock reading, and the process id,
    // shifted to bit 32, tells processes apart within the 48 bits used.
    const auto mixed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1);
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char byte : bytes) {
    suffix += kHex[byte >> 4];
    suffix += kHex[byte & 0xF];
  }
  return suffix;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The working file sits beside the target because rename cannot cross file systems. For
// /data/run.bin the name looks like /data/.run.bin.3f09a1c27be4; the root folder is blanked so
// that the path does not start with two slashes.
std::string CandidateName(const std::string& target) {
  const std::string folder = FolderOf(target);
  return (folder == "/" ? "" : folder) + "/." + BaseName(target) + "." + RandomSuffix();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// stat follows links, so a link to a device counts as the device. A path that does not exist yet
// is a file to be created, and kinds not listed, such as a folder, also come back as kFile and
// fail later on opening.
OutputKind OutputKindOf(const std::string& path) {
  if (path == "-") return OutputKind::kStandardOutput;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return OutputKind::kFile;
  struct stat standardOutput {};
  // Catches /dev/stdout and also a regular file that the shell has redirected standard output to,
  // which must not be replaced while it is being written through the descriptor.
  if (::fstat(STDOUT_FILENO, &standardOutput) == 0 && SameFile(named, standardOutput)) {
    return OutputKind::kStandardOutput;
  }
  if (S_ISFIFO(named.st_mode)) return OutputKind::kFifo;
  if (S_ISCHR(named.st_mode)) return OutputKind::kCharacterDevice;
  if (S_ISBLK(named.st_mode)) return OutputKind::kBlockDevice;
  return OutputKind::kFile;
}

bool IsStream(OutputKind kind) {
  return kind == OutputKind::kStandardOutput || kind == OutputKind::kFifo || kind == OutputKind::kCharacterDevice;
}

// Differs from IsStream in the block device, which is opened in place but is not a stream.
bool IsWrittenAsGiven(OutputKind kind) { return kind != OutputKind::kFile; }

std::string StreamText(OutputKind kind) {
  switch (kind) {
    case OutputKind::kStandardOutput: return "standard output";
    case OutputKind::kFifo: return "a FIFO";
    case OutputKind::kCharacterDevice: return "a character device";
    case OutputKind::kBlockDevice:
    case OutputKind::kFile: break;
  }
  return {};
}

// Creates nothing, so the name is known to be free only at the moment of the check. lstat makes a
// dangling link count as taken.
std::string WorkingName(const std::string& target) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = CandidateName(target);
    struct stat existing {};
    if (::lstat(name.c_str(), &existing) != 0 && errno == ENOENT) return name;
  }
  Fail(EEXIST, "cannot create", target);
}

// The caller owns the returned descriptor and the file; workingPath is set only on success. O_EXCL
// joins check and creation in one step, so a taken name shows as EEXIST and another is tried,
// while other errors end the loop at once.
int CreateWorkingFile(const std::string& target, std::string& workingPath) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = CandidateName(target);
    const int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      workingPath = std::move(name);
      return descriptor;
    }
    if (errno != EEXIST) break;
  }
  Fail(errno, "cannot create", target);
}

void MoveIntoPlace(const std::string& working, const std::string& target, bool replace) {
  if (replace) {
    if (std::rename(working.c_str(), target.c_str()) != 0) Fail(errno, "cannot create", target);
    return;
  }
  if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  // These errors mean the flag is not supported here and lead to the next method; others, EEXIST
  // for an existing target among them, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) Fail(errno, "cannot create", target);
  // A file system without RENAME_NOREPLACE (NFS): a second name never replaces an existing one.
  if (::link(working.c_str(), target.c_str()) == 0) {
    ::unlink(working.c_str());
    return;
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) Fail(errno, "cannot create", target);
  // Nor hard links (some FUSE file systems): a plain rename where nothing is there now.
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) Fail(EEXIST, "cannot create", target);
  if (std::rename(working.c_str(), target.c_str()) != 0) Fail(errno, "cannot create", target);
}

// Standard output is returned as descriptor 1 itself, not a duplicate, so closing the result
// closes it for the process.
int OpenOutput(const std::string& path, bool replace) {
  const OutputKind kind = OutputKindOf(path);
  if (kind == OutputKind::kStandardOutput) return STDOUT_FILENO;
  if (IsWrittenAsGiven(kind)) {
    // Neither created nor truncated, and a terminal does not become the controlling one. Opening a
    // FIFO waits here until a reader opens it.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) Fail(errno, "cannot open", path);
    return descriptor;
  }
  if (!replace) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) Fail(errno, "cannot create", path);
    return descriptor;
  }
  std::string working;
  // The empty file takes the target's name before any data is written. The descriptor stays with
  // the file through the rename, so later writes land under the final name, and the old contents
  // are no longer reachable by that path.
  const int descriptor = CreateWorkingFile(path, working);
  try {
    MoveIntoPlace(working, path, true);
  } catch (const std::system_error&) {
    ::close(descriptor);
    ::unlink(working.c_str());
    throw;
  }
  return descriptor;
}

}  // namespace orvex::tool
