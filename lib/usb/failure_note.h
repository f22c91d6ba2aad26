// Why something failed last, in the words of whoever found out: each endpoint and device of a
// backend keeps the backend's own reason for its last failure (libusb's error name and code, the
// virtual device's words) beside its status fields, and the library keeps its own verdicts
// (why an index did not open) the same way. GetOrvexLastFailure hands the latest of an index's
// notes out (device_table.h).
//
// One thread writes a note at a time (the one that ran the request, or the one holding the
// index's control lock); any thread reads it, without a lock: the text lies in atomics under a
// sequence counter, so a reader never sees half of one text and half of another. Nothing is
// allocated, so the reader thread may note a failure.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvex::usb {

class FailureNote {
 public:
  // The longest text kept, in bytes; a longer one is cut there.
  static constexpr std::size_t kLongestText = 239;

  FailureNote() noexcept = default;
  FailureNote(const FailureNote&) = delete;
  FailureNote& operator=(const FailureNote&) = delete;

  // Notes a failure: the text of `format` and its arguments (printf's), with a new serial.
  void Note(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  // Takes over `other`'s text and serial (none: cleared).
  void CopyFrom(const FailureNote& other) noexcept;
  // No failure noted.
  void Clear() noexcept;

  // Where the note stands among all notes of the process: a later note has a larger serial; 0
  // when there is none.
  std::uint64_t Serial() const noexcept { return serial_.load(std::memory_order_acquire); }
  // Copies the text into `text` (at most size - 1 bytes and a terminating zero; nothing for a
  // size of 0) and returns its length, which may exceed what was copied. 0 when there is none.
  std::size_t Read(char* text, std::size_t size) const noexcept;

 private:
  struct Snapshot {
    std::uint64_t serial = 0;
    std::size_t length = 0;
    std::array<char, kLongestText> text{};
  };
  Snapshot Take() const noexcept;
  void Store(const char* text, std::size_t length, std::uint64_t serial) noexcept;

  std::atomic<std::uint64_t> version_{0};  // odd while the writer changes the note
  std::atomic<std::uint64_t> serial_{0};
  std::atomic<std::size_t> length_{0};
  std::array<std::atomic<char>, kLongestText> text_{};
};

}  // namespace orvex::usb
