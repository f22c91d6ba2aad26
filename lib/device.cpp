/*
 * Puts a device in one zeroed block, builds it there and finds the newest of its failure notes.
 * Allocate goes through the class's own operator new, and the deletes give the block back with
 * std::free.
 */
#include "device.h"

#include <cstdint>
#include <cstdlib>

namespace orvex {

// Because this is noexcept, a null result makes the new expression skip the constructor and yield
// null.
void* Device::operator new(std::size_t size, const Environment& environment) noexcept {
  return environment.AllocateZeroed(size);
}

void Device::operator delete(void* block) noexcept { std::free(block); }

void Device::operator delete(void* block, const Environment&) noexcept { std::free(block); }

Device::Device(const Environment& environment) noexcept : environment(environment), stream(environment) {}

std::unique_ptr<Device> Device::Allocate(const Environment& environment) noexcept {
  std::unique_ptr<Device> device(new (environment) Device(environment));
  if (device != nullptr) device->stream.Rings().AdviseHugePages();
  return device;
}

const usb::FailureNote* LatestFailure(const Device& device) {
  const usb::FailureNote* latest = nullptr;
  auto consider = [&](const usb::FailureNote* note) {
    // Serial 0 counts as nothing noted: of serials 4, 0 and 9, the 9 wins.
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
