/*
 * Collects output in one buffer and writes it out in large pieces, counting the bytes and records
 * that reached the descriptor. Data comes in through Write, or is formatted in place between
 * Reserve and Commit; both end in WriteAll, by way of Flush when it was buffered. Failures surface
 * as exceptions from whichever call happened to flush, so a caller must call Close to learn about
 * the last piece.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_creation.h"

namespace orvex::tool {

namespace {

// Large enough that writing 53 MB/s costs a few dozen system calls a second.
constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

// The path is copied, not moved, because the order in which the two arguments are evaluated is not
// fixed.
OutputFile::OutputFile(std::string path, bool replace) : OutputFile(OpenOutput(path, replace), path) {}

OutputFile::OutputFile(int descriptor, std::string path)
    : path_(std::move(path)), descriptor_(descriptor), buffer_(kBufferSize) {
  struct stat status {};
  seekable_ = ::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode);
}

OutputFile::~OutputFile() {
  try {
    Close();
  } catch (const std::system_error&) {
    // Reported by an explicit Close; here only the descriptor must not leak.
  }
}

std::string OutputFile::DisplayName() const { return path_ == "-" ? "standard output" : path_; }

// What is buffered goes out first, which keeps the bytes in order. With 1,048,000 of the 1,048,576
// bytes used, a piece of 1,000 flushes and then starts the buffer anew; a piece as large as the
// buffer skips it.
void OutputFile::Write(std::span<const char> bytes, std::uint64_t records) {
  if (bytes.size() > buffer_.size() - used_) Flush();
  if (bytes.size() >= buffer_.size()) {
    WriteAll(bytes.data(), bytes.size(), records);
    return;
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  usedRecords_ += records;
}

char* OutputFile::Reserve(std::size_t size) {
  if (size > buffer_.size() - used_) Flush();
  // Only reached with an empty buffer, as a size this large has just caused a flush. Growing may
  // move the buffer, so pointers from earlier calls are void.
  if (size > buffer_.size()) buffer_.resize(size);
  return buffer_.data() + used_;
}

// `end` must lie in the room given by the last Reserve: the fill level is set from it, not added
// to.
void OutputFile::Commit(char* end, std::uint64_t records) {
  used_ = static_cast<std::size_t>(end - buffer_.data());
  usedRecords_ += records;
}

void OutputFile::Flush() {
  if (used_ == 0) return;
  const std::size_t size = used_;
  const std::uint64_t records = usedRecords_;
  used_ = 0;  // a failed write is not retried by a later flush
  usedRecords_ = 0;
  WriteAll(buffer_.data(), size, records);
}

void OutputFile::WriteAt(std::uint64_t offset, std::span<const char> bytes) {
  // The bytes to overwrite may still be in the buffer. pwrite leaves the file position alone, so
  // later writes go on at the end.
  Flush();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) Fail("cannot write to");
    done += static_cast<std::size_t>(written);
  }
}

void OutputFile::Truncate(std::uint64_t size) {
  if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) Fail("cannot write to");
}

// The descriptor is given up on failure too, so a second call, such as the destructor's, does
// nothing. Standard output (1) is flushed but left open.
void OutputFile::Close() {
  if (descriptor_ < 0) return;
  int descriptor = descriptor_;
  try {
    Flush();
  } catch (...) {
    if (descriptor != 1) ::close(descriptor);
    descriptor_ = -1;
    throw;
  }
  descriptor_ = -1;
  if (descriptor != 1 && ::close(descriptor) != 0) Fail("cannot close");
}

void OutputFile::WriteAll(const char* data, std::size_t size, std::uint64_t records) {
  // Used as a file offset below, so a regular file must be handed over empty and at its start.
  const std::uint64_t start = flushedBytes_;
  while (size > 0) {
    ssize_t written = ::write(descriptor_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Cut off the part of this write that did land, so that the file ends with a whole
      // record; shrinking a file needs no free space.
      const int error = errno;
      // If 4,096 of 10,000 bytes landed before the error, the file shrinks by those 4,096.
      // Truncating does not move the file position; without the seek a later write would leave a
      // gap of zeros.
      if (seekable_ && flushedBytes_ > start && ::ftruncate(descriptor_, static_cast<off_t>(start)) == 0 &&
          ::lseek(descriptor_, static_cast<off_t>(start), SEEK_SET) >= 0) {
        flushedBytes_ = start;
      }
      errno = error;
      Fail("cannot write to");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    flushedBytes_ += static_cast<std::uint64_t>(written);
  }
  flushedRecords_ += records;
}

void OutputFile::Fail(const char* what) const {
  // Read first, since building the message may change errno.
  int error = errno;
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + DisplayName());
}

}  // namespace orvex::tool
