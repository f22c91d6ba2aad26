#include "data_endpoint.h"

#include <algorithm>
#include <array>
#include <memory>

namespace orvex {
namespace {

// A device that holds samples has a packet ready: the bus brings it within a millisecond or so.
constexpr int kLookMs = 5;
// The zero-length answer to a FIFO clear comes at once from a device whose bus runs.
constexpr int kDrainMs = 100;
// A packet of the widest endpoint USB 2.0 has (3 x 1024 bytes) fits.
constexpr int kPacketRoom = 4096;

// One request of a packet, waited for at most `ms`: the bytes it brought, -1 when none came.
int ReadOnePacket(usb::UsbEndpoint& dataEp, int ms) {
  std::array<std::uint8_t, kPacketRoom> buffer;
  const int packet = std::clamp(dataEp.MaxPacketSize(), 1, kPacketRoom);
  std::unique_ptr<usb::TransferRecord> record = dataEp.NewTransferRecord();
  if (record == nullptr) return -1;
  const usb::TransferContext context = dataEp.BeginTransfer(buffer.data(), packet, *record);
  if (context == nullptr) return -1;
  dataEp.WaitTransfer(*record, ms);
  int length = packet;
  // A request still pending is cancelled here and collected.
  return dataEp.FinishTransfer(buffer.data(), length, *record, context) ? length : -1;
}

}  // namespace

bool DeviceHoldsSamples(usb::UsbEndpoint& dataEp) { return ReadOnePacket(dataEp, kLookMs) > 0; }

void DrainDataEndpoint(usb::UsbEndpoint& dataEp) { ReadOnePacket(dataEp, kDrainMs); }

}  // namespace orvex
