// The device FIFO's byte store: a ring that grows on demand and never shrinks, so that a stream
// in steady state allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::sim {

class ByteFifo {
 public:
  std::size_t Size() const { return size_; }
  void Clear() {
    head_ = 0;
    size_ = 0;
  }
  // Makes room for `extra` more bytes without further allocation.
  void Reserve(std::size_t extra);
  // Appends n bytes (reserving as needed).
  void Push(const std::uint8_t* source, std::size_t n);
  // Removes the n oldest bytes into dst; n must not exceed Size().
  void Pop(std::uint8_t* dst, std::size_t n);

 private:
  std::vector<std::uint8_t> store_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace orvex::sim
