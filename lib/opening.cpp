// Counting, opening and closing device indexes.
#include "opening.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "device_table.h"
#include "environment.h"
#include "orvex.h"
#include "protocol.h"
#include "streaming.h"
#include "transfer_size.h"
#include "usb/device_source.h"

namespace orvex {
namespace {

// The nominal volts of the references, in the order of the device's answer.
constexpr std::array<float, kReferenceCount> NominalReferences() {
  std::array<float, kReferenceCount> references{};
  for (const InputRange& range : kInputRanges) {
    if (range.hasReference) references[static_cast<std::size_t>(range.reference)] = range.volts;
  }
  return references;
}
constexpr std::array<float, kReferenceCount> kNominalReferences = NominalReferences();

// The count's verdict on an index: 0, -1 when no device is attached, -2 when the index is not
// below the count or outside the table. With `why`, a failure's reason is noted there: the
// transport's when it gave one.
std::int32_t CheckAgainstCount(std::int32_t index, const usb::SourceLock& held, usb::FailureNote* why) {
  const std::unique_ptr<usb::UsbDevice> counter = usb::MakeUsbDevice(held);
  const int attached = counter->CountDevices();
  if (attached == 0) {
    if (why != nullptr) {
      if (counter->LastFailure().Serial() != 0) {
        why->CopyFrom(counter->LastFailure());
      } else {
        why->Note("no device attached");
      }
    }
    return ORVEX_ERR_NO_DEVICE;
  }
  if (SlotAt(index) == nullptr || index >= attached) {
    if (why != nullptr) why->Note("index %d is not below the %d device(s) attached", index, attached);
    return ORVEX_ERR_INDEX;
  }
  return ORVEX_OK;
}

// Opens device `number` into `device` and stores its endpoints there. False (device closed again
// before anything was sent to it, the reason noted in `why`) when it does not open, is not the
// expected product, lacks an endpoint, or is the device another open index holds: after an
// unplug the enumeration number of an index may name a device that another index opened.
bool BindDevice(std::int32_t index, Device& device, const usb::SourceLock& held, usb::FailureNote& why) {
  device.usb = usb::MakeUsbDevice(held);
  usb::UsbDevice& usb = *device.usb;
  if (!usb.Open(static_cast<std::uint8_t>(index))) {
    why.CopyFrom(usb.LastFailure());
    if (why.Serial() == 0) why.Note("device number %d did not open", index);
    return false;
  }
  usb::UsbEndpoint* dataEp = usb.EndpointAt(kDataEndpoint);
  usb::UsbEndpoint* commandEp = usb.EndpointAt(kCommandEndpoint);
  usb::UsbEndpoint* controlEp = usb.ControlEndpoint();
  std::optional<std::int32_t> holder;
  if (usb.VendorId() != kVendorId || usb.ProductId() != kProductId) {
    why.Note("device %04x:%04x is not the expected product %04x:%04x", usb.VendorId(), usb.ProductId(), kVendorId,
             kProductId);
  } else if (dataEp == nullptr || commandEp == nullptr || controlEp == nullptr) {
    why.Note("the device lacks %s", dataEp == nullptr      ? "its bulk IN endpoint 0x86"
                                    : commandEp == nullptr ? "its bulk OUT endpoint 0x02"
                                                           : "its control endpoint");
  } else if (holder = HolderOf(index, usb.DeviceIdentity()); holder) {
    if (*holder >= 0) {
      why.Note("the device is held by open index %d", *holder);
    } else {
      why.Note("the device is held by the parent process");
    }
  } else {
    device.deviceIdentity = usb.DeviceIdentity();
    device.dataEp = dataEp;
    device.commandEp = commandEp;
    device.controlEp = controlEp;
    device.endpointFailures = {controlEp->LastFailure(), commandEp->LastFailure(), dataEp->LastFailure()};
    return true;
  }
  usb.Close();
  return false;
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
// yet, its device bound into a fresh Device and the index marked open, all under the source
// lock, so that the source cannot change between the count and the open, nor before the index
// counts as open (from then on the source stays: UseSimulatedDevices answers -11). A failure's
// reason is noted in the slot.
std::int32_t AttachIndex(DeviceSlot& slot, std::int32_t index) {
  const usb::SourceLock source;
  if (const std::int32_t counted = CheckAgainstCount(index, source, &slot.failure); counted != ORVEX_OK) return counted;
  if (slot.isOpen.load()) return ORVEX_OK;
  const Environment& environment = EnvironmentForNewDevices();
  std::unique_ptr<Device> device = Device::Allocate(environment);
  if (device == nullptr) {
    environment.ReportOutOfMemory();
    slot.failure.Note("no memory for the device's %zu bytes", sizeof(Device));
    return ORVEX_ERR_NO_MEMORY;
  }
  if (!BindDevice(index, *device, source, slot.failure)) return ORVEX_ERR_WRONG_PRODUCT;
  slot.failure.Clear();
  PublishDevice(slot, std::move(device));
  slot.isOpen.store(true);
  return ORVEX_OK;
}

void ApplyOpenDefaults(Device& device) {
  for (int channel = 0; channel < kChannels; ++channel) device.channels.SetScale(channel, ChannelScale{10.0f, 1.0f, 0.0f});
  device.sampleRate = 100000.0;
  device.packetsPerTransfer = kMinPacketsPerTransfer;
  device.readLatencyMs = kDefaultReadLatencyMs;
  device.calReference = ReadCalibrationReferences(*device.controlEp);
  device.usb->Reset();
}

}  // namespace

std::int32_t CountAttachedDevices() {
  const usb::SourceLock source;
  return usb::MakeUsbDevice(source)->CountDevices();
}

std::int32_t OpenIndex(std::int32_t index) {
  if (SlotAt(index) == nullptr) {
    const usb::SourceLock source;
    return CheckAgainstCount(index, source, nullptr);  // -1 or -2
  }
  // The control lock first: the source lock is never held while waiting for an index.
  const IndexControl control(index);
  DeviceSlot& slot = *control.Slot();
  if (const std::int32_t attached = AttachIndex(slot, index); attached != ORVEX_OK) return attached;
  // The reference request and the reset take their time on the bus: outside the source lock.
  ApplyOpenDefaults(*slot.device);
  return ORVEX_OK;
}

void CloseIndex(std::int32_t index) {
  const std::shared_ptr<Device> closing = LeaseDevice(index);
  if (closing == nullptr) return;
  // First, without the control lock: every GetAi on the device answers -4 now, and a
  // calibration running on another thread stops at its next step and lets go of the index.
  closing->life.MarkClosing();
  const IndexControl control(index);
  Device* device = control.DeviceIfOpen();
  if (device != closing.get()) return;  // closed (and perhaps opened) meanwhile
  if (IsReading(*device)) StopReader(*device);
  ReapEndedReader(*device);
  device->usb->Close();
  // What the device failed at last stays readable for the index.
  if (const usb::FailureNote* latest = LatestFailure(*device)) control.Slot()->failure.CopyFrom(*latest);
  control.Slot()->isOpen.store(false);
  // The device: released here, or by the last call that still holds a lease.
  PublishDevice(*control.Slot(), nullptr);
}

}  // namespace orvex
