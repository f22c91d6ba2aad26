#include "device.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace orvex {
namespace {

// The rings are first written while streaming: in 4 KB pages that is a page fault every 1,024
// values, a good part of a paced stream's CPU time; in huge pages one every 512 K. Only advice:
// where the system does not take it nothing changes, and untouched rings still cost nothing.
void AdviseHugePages(void* block, std::size_t size) {
  constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageBytes - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

void* Device::operator new(std::size_t size, const Environment& environment) noexcept {
  return environment.AllocateZeroed(size);
}

void Device::operator delete(void* block) noexcept { std::free(block); }

void Device::operator delete(void* block, const Environment&) noexcept { std::free(block); }

Device::Device(const Environment& environment) noexcept : environment(environment), stream(environment) {}

std::unique_ptr<Device> Device::Allocate(const Environment& environment) noexcept {
  std::unique_ptr<Device> device(new (environment) Device(environment));
  if (device != nullptr) {
    AdviseHugePages(device->stream.Rings().Ring(0), sizeof(float) * kChannels * kRingLength);
  }
  return device;
}

const usb::FailureNote* LatestFailure(const Device& device) {
  const usb::FailureNote* latest = nullptr;
  auto consider = [&](const usb::FailureNote* note) {
    if (note != nullptr && note->Serial() != 0 && (latest == nullptr || note->Serial() > latest->Serial())) {
      latest = note;
    }
  };
  consider(&device.failure);
  if (device.usb != nullptr) consider(&device.usb->LastFailure());
  for (const auto& note : device.endpointFailures) consider(note.get());
  return latest;
}

}  // namespace orvex
