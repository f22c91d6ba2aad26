// The file a recording goes to (or standard output), written in large buffered pieces with
// write(2). The writer tells which bytes end whole records (a CSV row, an interleaved set); a
// write(2) always starts at a record's start, and when one fails the file is cut back to where
// that write began, so the file never ends in a partial record. A failed write throws
// std::system_error naming the file ("cannot write to run.raw: No space left on device").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tool {

class OutputFile {
 public:
  // Creates `path` as OpenOutput (file_creation.h) does: "-" and paths that name standard
  // output, FIFOs and character devices are written as given; a file is created exclusively, or
  // with `replace` as a fresh file renamed over an existing one.
  OutputFile(std::string path, bool replace);
  // Writes to `descriptor`, already open, which it closes (unless it is standard output);
  // `path` names it in messages.
  OutputFile(int descriptor, std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends `bytes`, which hold `records` whole records (0 for a header).
  void Write(std::span<const char> bytes, std::uint64_t records = 0);
  void WriteText(std::string_view text) { Write(std::span<const char>(text.data(), text.size())); }
  // Room for `size` more bytes in the buffer, to be filled and then committed with Commit.
  char* Reserve(std::size_t size);
  void Commit(char* end, std::uint64_t records);
  // Writes whatever is buffered.
  void Flush();
  // Overwrites bytes already written, at `offset` from the start (for header sizes). Only when
  // Seekable(); flushes first.
  void WriteAt(std::uint64_t offset, std::span<const char> bytes);
  // Cuts the file to `size` bytes (after a failed WriteAt that extended it).
  void Truncate(std::uint64_t size);
  // Flushes and closes; the destructor does it too but cannot report a failure.
  void Close();

  bool Seekable() const { return seekable_; }
  // Every byte handed to Write so far (buffered or not).
  std::uint64_t BytesWritten() const { return flushedBytes_ + used_; }
  // Records handed to Write that reached the file; after a failed write, what the file holds.
  std::uint64_t RecordsInFile() const { return flushedRecords_; }
  const std::string& Path() const { return path_; }
  // The file's name in messages: "standard output" for "-".
  std::string DisplayName() const;

 private:
  void WriteAll(const char* data, std::size_t size, std::uint64_t records);
  [[noreturn]] void Fail(const char* what) const;

  std::string path_;
  int descriptor_ = -1;
  bool seekable_ = false;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t usedRecords_ = 0;
  std::uint64_t flushedBytes_ = 0;
  std::uint64_t flushedRecords_ = 0;
};

}  // namespace orvex::tool
