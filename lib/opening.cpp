// Counting, opening and closing device indexes.
#include "opening.h"

#include <array>
#include <cstring>
#include <memory>

#include "device_table.h"
#include "orvex.h"
#include "protocol.h"
#include "streaming.h"
#include "transfer_size.h"
#include "usb/device_source.h"

namespace orvex {
namespace {

constexpr std::array<float, kReferenceCount> kNominalReferences{10.0f, 1.0f, 0.1f};

int CountDevices(const usb::SourceLock& held) { return usb::MakeUsbDevice(held)->CountDevices(); }

// The count's verdict on an index: 0, -1 when no device is attached, -2 when the index is not
// below the count or outside the table.
std::int32_t CheckAgainstCount(std::int32_t index, const usb::SourceLock& held) {
  const int attached = CountDevices(held);
  if (attached == 0) return ORVEX_ERR_NO_DEVICE;
  if (SlotAt(index) == nullptr || index >= attached) return ORVEX_ERR_INDEX;
  return ORVEX_OK;
}

// Opens device `number` into a fresh record and stores its endpoints in the slot. False (device
// closed again before anything was sent to it, slot untouched) when it is not the expected
// product, lacks an endpoint, or is the device another open index holds: after an unplug the
// enumeration number of an index may name a device that another index opened.
bool BindDevice(DeviceSlot& slot, std::int32_t index, DeviceRecord& record, const usb::SourceLock& held) {
  record.usb = usb::MakeUsbDevice(held);
  record.usb->Open(static_cast<std::uint8_t>(index));
  usb::UsbEndpoint* dataEp = record.usb->EndpointAt(kDataEndpoint);
  usb::UsbEndpoint* commandEp = record.usb->EndpointAt(kCommandEndpoint);
  usb::UsbEndpoint* controlEp = record.usb->ControlEndpoint();
  if (record.usb->VendorId() != kVendorId || record.usb->ProductId() != kProductId ||
      dataEp == nullptr || commandEp == nullptr || controlEp == nullptr ||
      DeviceHeldElsewhere(index, record.usb->DeviceIdentity())) {
    record.usb->Close();
    return false;
  }
  record.deviceIdentity = record.usb->DeviceIdentity();
  slot.dataEp = dataEp;
  slot.commandEp = commandEp;
  slot.controlEp = controlEp;
  return true;
}

// The three reference voltages: the device's answer, or the nominal values when the read fails
// or comes back short.
std::array<float, kReferenceCount> ReadCalibrationReferences(usb::UsbEndpoint& controlEp) {
  controlEp.Target = kReferenceRecipient;
  controlEp.RequestType = kReferenceType;
  controlEp.RequestCode = kReferenceRequest;
  controlEp.RequestValue = kReferenceValue;
  controlEp.RequestIndex = kReferenceIndex;
  controlEp.Direction = kReferenceDirection;
  std::uint8_t reply[kReferenceReplyBytes] = {};
  int length = sizeof reply;
  if (!controlEp.Transfer(reply, length) || length < static_cast<int>(sizeof reply)) {
    return kNominalReferences;
  }
  std::array<float, kReferenceCount> references{};
  for (std::size_t i = 0; i < references.size(); ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(reply[4 * i]) |
                         static_cast<std::uint32_t>(reply[4 * i + 1]) << 8 |
                         static_cast<std::uint32_t>(reply[4 * i + 2]) << 16 |
                         static_cast<std::uint32_t>(reply[4 * i + 3]) << 24;
    std::memcpy(&references[i], &bits, sizeof bits);
  }
  return references;
}

// With the index's control lock held: the count's verdict on the index and, when it is not open
// yet, its device bound into a fresh record and the index marked open, all under the source
// lock, so that the source cannot change between the count and the open, nor before the index
// counts as open (from then on the source stays: UseSimulatedDevices answers -11).
std::int32_t AttachIndex(DeviceSlot& slot, std::int32_t index) {
  const usb::SourceLock source;
  if (const std::int32_t counted = CheckAgainstCount(index, source); counted != ORVEX_OK) return counted;
  if (slot.isOpen.load()) return ORVEX_OK;
  std::unique_ptr<DeviceRecord> record = DeviceRecord::Allocate();
  if (record == nullptr) {
    ReportOutOfMemory();
    return ORVEX_ERR_NO_MEMORY;
  }
  if (!BindDevice(slot, index, *record, source)) return ORVEX_ERR_WRONG_PRODUCT;
  PublishRecord(slot, std::move(record));
  slot.isOpen.store(true);
  return ORVEX_OK;
}

void ApplyOpenDefaults(DeviceSlot& slot) {
  DeviceRecord& record = *slot.record;
  for (int channel = 0; channel < kChannels; ++channel) {
    record.range[channel].store(10.0f);
    record.gain[channel].store(1.0f);
    record.offset[channel].store(0.0f);
  }
  record.sampleRate = 100000.0;
  record.packetsPerTransfer = kMinPacketsPerTransfer;
  record.readLatencyMs = kDefaultReadLatencyMs;
  record.calReference = ReadCalibrationReferences(*slot.controlEp);
  record.usb->Reset();
}

}  // namespace

std::int32_t CountAttachedDevices() {
  const usb::SourceLock source;
  return CountDevices(source);
}

std::int32_t OpenIndex(std::int32_t index) {
  if (SlotAt(index) == nullptr) {
    const usb::SourceLock source;
    return CheckAgainstCount(index, source);  // -1 or -2
  }
  // The control lock first: the source lock is never held while waiting for an index.
  const IndexControl control(index);
  DeviceSlot& slot = *control.Slot();
  if (const std::int32_t attached = AttachIndex(slot, index); attached != ORVEX_OK) return attached;
  // The reference request and the reset take their time on the bus: outside the source lock.
  ApplyOpenDefaults(slot);
  return ORVEX_OK;
}

void CloseIndex(std::int32_t index) {
  const std::shared_ptr<DeviceRecord> closing = LeaseRecord(index);
  if (closing == nullptr) return;
  // First, without the control lock: every GetAi on the record answers -4 now, and a
  // calibration running on another thread stops at its next step and lets go of the index.
  closing->rings.MarkClosing();
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr || slot->record != closing) return;  // closed (and perhaps opened) meanwhile
  if (IsReading(*slot)) StopReader(*slot);
  ReapEndedReader(*slot);
  slot->record->usb->Close();
  slot->isOpen.store(false);
  slot->controlEp = nullptr;
  slot->commandEp = nullptr;
  slot->dataEp = nullptr;
  // Record and stream: released here, or by the last call that still holds a lease.
  PublishRecord(*slot, nullptr);
}

}  // namespace orvex
