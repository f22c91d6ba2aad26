#include "usb/failure_note.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace orvex::usb {
namespace {

// The order of all notes of the process.
std::atomic<std::uint64_t> lastSerial{0};

// A reader that keeps meeting a writer takes what it has after this many tries (a writer only
// notes a failure now and then, so it never gets there).
constexpr int kReadTries = 64;

}  // namespace

void FailureNote::Note(const char* format, ...) noexcept {
  char text[kLongestText + 1];
  std::va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const std::size_t length = written < 0 ? 0 : std::min(static_cast<std::size_t>(written), kLongestText);
  Store(text, length, lastSerial.fetch_add(1, std::memory_order_relaxed) + 1);
}

void FailureNote::CopyFrom(const FailureNote& other) noexcept {
  const Snapshot snapshot = other.Take();
  Store(snapshot.text.data(), snapshot.length, snapshot.serial);
}

void FailureNote::Clear() noexcept { Store("", 0, 0); }

std::size_t FailureNote::Read(char* text, std::size_t size) const noexcept {
  const Snapshot snapshot = Take();
  if (size > 0 && text != nullptr) {
    const std::size_t copied = std::min(snapshot.length, size - 1);
    std::copy_n(snapshot.text.data(), copied, text);
    text[copied] = '\0';
  }
  return snapshot.length;
}

// A sequence lock whose fields are atomics, as in the stamp log: stored with release after the
// odd count, so that a reader that sees any new value also sees the count move on.
void FailureNote::Store(const char* text, std::size_t length, std::uint64_t serial) noexcept {
  const std::uint64_t version = version_.load(std::memory_order_relaxed);
  version_.store(version + 1, std::memory_order_relaxed);
  for (std::size_t at = 0; at < length; ++at) text_[at].store(text[at], std::memory_order_release);
  length_.store(length, std::memory_order_release);
  serial_.store(serial, std::memory_order_release);
  version_.store(version + 2, std::memory_order_release);
}

FailureNote::Snapshot FailureNote::Take() const noexcept {
  Snapshot snapshot;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const std::uint64_t before = version_.load(std::memory_order_acquire);
    snapshot.length = std::min(length_.load(std::memory_order_acquire), kLongestText);
    snapshot.serial = serial_.load(std::memory_order_acquire);
    for (std::size_t at = 0; at < snapshot.length; ++at) snapshot.text[at] = text_[at].load(std::memory_order_acquire);
    if ((before & 1u) == 0 && version_.load(std::memory_order_relaxed) == before) break;
  }
  return snapshot;
}

}  // namespace orvex::usb
