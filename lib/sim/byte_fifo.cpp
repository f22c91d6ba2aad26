/*
 * Keeps bytes in arrival order in a ring, splitting a copy in two where it meets the end of the
 * store; Push makes room first, so new bytes do not land on unread ones.
 */
#include "sim/byte_fifo.h"

#include <algorithm>
#include <cstring>

namespace orvex::sim {
namespace {

void CopyBytes(std::uint8_t* dst, const std::uint8_t* source, std::size_t n) {
  // memcpy needs valid pointers even for zero bytes, and an empty vector's data() may be null.
  if (n > 0) std::memcpy(dst, source, n);
}

}  // namespace

void ByteFifo::Reserve(std::size_t extra) {
  const std::size_t needed = size_ + extra;
  if (needed <= store_.size()) return;
  std::size_t capacity = std::max<std::size_t>(store_.size(), 4096);
  while (capacity < needed) capacity *= 2;
  std::vector<std::uint8_t> grown(capacity);
  // Saved because Pop counts size_ down to 0.
  const std::size_t kept = size_;
  Pop(grown.data(), kept);  // the old contents move to the front of the new store
  store_.swap(grown);
  head_ = 0;
  size_ = kept;
}

void ByteFifo::Push(const std::uint8_t* source, std::size_t n) {
  Reserve(n);
  std::size_t tail = head_ + size_;
  if (tail >= store_.size()) tail -= store_.size();
  // With a 4096-byte store and tail 4000, 200 bytes split into 96 here and 104 at the front.
  const std::size_t first = std::min(n, store_.size() - tail);
  CopyBytes(store_.data() + tail, source, first);
  CopyBytes(store_.data(), source + first, n - first);
  size_ += n;
}

void ByteFifo::Pop(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return;
  const std::size_t first = std::min(n, store_.size() - head_);
  CopyBytes(dst, store_.data() + head_, first);
  CopyBytes(dst + first, store_.data(), n - first);
  head_ += n;
  if (head_ >= store_.size()) head_ -= store_.size();
  size_ -= n;
}

}  // namespace orvex::sim
