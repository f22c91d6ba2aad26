/*
 * Holds disk space by filling a file that has no name, and gives it back by closing the
 * descriptor. The constructor creates the file and allocates its blocks, or throws with nothing
 * left open. A descriptor of -1 means that nothing is held, which is also the state after a move
 * or Release.
 */
#include "space_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace orvex::tool {

namespace {

int CreateUnnamedFile(const std::string& folder) {
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // These errors mean that O_TMPFILE is not supported; any other, such as a full disk, is returned
  // with errno for the constructor to report.
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return descriptor;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = folder + "/.orvex-reserve-XXXXXX";
  descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor >= 0) ::unlink(name.c_str());
  return descriptor;
}

// Allocates `bytes` in the file, by fallocate where the file system has it, else by writing.
bool Fill(int descriptor, std::uint64_t bytes) {
  // `bytes` must be above 0, as fallocate refuses a length of 0.
  if (::fallocate(descriptor, 0, 0, static_cast<off_t>(bytes)) == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  const std::vector<char> zeros(1 << 16);
  while (bytes > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
    ssize_t written = ::write(descriptor, zeros.data(), piece);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes -= static_cast<std::uint64_t>(written);
  }
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

SpaceReserve::SpaceReserve(const std::string& folder, std::uint64_t bytes, const std::string& fileName) {
  descriptor_ = CreateUnnamedFile(folder);
  if (descriptor_ < 0 || !Fill(descriptor_, bytes)) {
    // Saved before close can change it. The descriptor is closed here because a constructor that
    // throws gets no destructor call.
    const int error = errno;
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    throw std::system_error(error, std::generic_category(), "cannot write to " + fileName);
  }
}

SpaceReserve::~SpaceReserve() { Release(); }

SpaceReserve::SpaceReserve(SpaceReserve&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

SpaceReserve& SpaceReserve::operator=(SpaceReserve&& other) noexcept {
  if (this != &other) {
    // Closes the space held so far, which would otherwise stay taken with no owner.
    Release();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

// May be called repeatedly. With no name and no other descriptor, closing frees the blocks.
void SpaceReserve::Release() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace orvex::tool
