// The USB transport: the only way the library reaches a device. Two backends implement it, the
// libusb one for real hardware and the virtual one for the firmware model; nothing above this
// header knows which one runs (device_source.h picks it).
#pragma once

#include <cstdint>
#include <memory>

#include "usb/failure_note.h"

namespace orvex::usb {

// Per-request bookkeeping of one asynchronous transfer. A backend makes one per slot
// (UsbEndpoint::NewTransferRecord) before streaming starts; it is reused for every request of
// that slot, so nothing is allocated per transfer.
class TransferRecord {
 public:
  virtual ~TransferRecord() = default;
};

// What BeginTransfer hands back for the request it queued, to be given to FinishTransfer.
// Null when the request was refused.
using TransferContext = TransferRecord*;

// Status values: 0 means no error. LastError holds kLastErrorNone or kLastErrorPending after
// BeginTransfer.
inline constexpr std::uint32_t kLastErrorNone = 0;
inline constexpr std::uint32_t kLastErrorPending = 997;

class UsbEndpoint {
 public:
  static constexpr int kTimeoutMs = 10000;

  virtual ~UsbEndpoint() = default;

  std::uint8_t Address() const { return address_; }
  // (wMaxPacketSize & 0x7FF) x (1 + bits 11-12).
  int MaxPacketSize() const { return maxPacketSize_; }
  int Timeout() const { return kTimeoutMs; }

  // Control-request fields, used by Transfer on endpoint 0: bmRequestType =
  // Direction x 128 + RequestType x 32 + Target.
  std::uint8_t Target = 0;
  std::uint8_t RequestType = 0;
  std::uint8_t Direction = 0;
  std::uint8_t RequestCode = 0;
  std::uint16_t RequestValue = 0;
  std::uint16_t RequestIndex = 0;

  // Synchronous transfer: waits up to Timeout(); on expiry aborts the endpoint and waits for the
  // request to end. True only if it completed in time without error; length becomes the bytes
  // moved (0 on failure). OUT endpoints write, IN endpoints read at most length bytes.
  virtual bool Transfer(std::uint8_t* buffer, int& length) = 0;

  // A new completion record for this endpoint's asynchronous requests.
  virtual std::unique_ptr<TransferRecord> NewTransferRecord() = 0;
  // Queues a request without waiting. Afterwards UsbStatus() or DriverStatus() non-zero means it
  // was refused (the returned context is then null); LastError() is 0 (done) or 997 (pending).
  // The record must not have a request outstanding.
  virtual TransferContext BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) = 0;
  // True once the request of `record` has ended, waiting at most `ms` milliseconds. An Abort from
  // another thread ends the request and wakes the waiter. A record with no request outstanding
  // counts as ended.
  virtual bool WaitTransfer(TransferRecord& record, int ms) = 0;
  // Collects the request without waiting and releases the context; length becomes the bytes
  // received. True on the terms of Transfer. A request still outstanding is first cancelled and
  // waited for, so the record is always free afterwards and its buffer no longer written.
  virtual bool FinishTransfer(std::uint8_t* buffer, int& length, TransferRecord& record,
                              TransferContext context) = 0;
  // Request size hint, rounded up to a multiple of MaxPacketSize(). May do nothing.
  virtual void SetTransferSize(int size) = 0;
  // True when the data comes at the device's own pace, as from every real device: a reader of it
  // has deadlines to meet. False for a device that answers as fast as it is asked (an unpaced
  // virtual device), whose reader never waits.
  virtual bool Paced() const { return true; }
  // Ends every pending request of the endpoint (they complete as cancelled). Safe to call from
  // another thread than the one waiting.
  virtual void Abort() = 0;

  std::uint32_t UsbStatus() const { return usbStatus_; }
  std::uint32_t DriverStatus() const { return driverStatus_; }
  std::uint32_t LastError() const { return lastError_; }

  // Beside the status fields: the backend's own words for the endpoint's last failure (a request
  // it refused, or one that ended in failure; not one that Abort or FinishTransfer cancelled).
  // The note outlives the endpoint for whoever keeps it.
  std::shared_ptr<const FailureNote> LastFailure() const { return failure_; }

 protected:
  UsbEndpoint(std::uint8_t address, int maxPacketSize)
      : address_(address), maxPacketSize_(maxPacketSize), failure_(std::make_shared<FailureNote>()) {}

  // Where the backend notes the endpoint's failures.
  FailureNote& Failures() { return *failure_; }

  // BeginTransfer's report of a refused request, and of one that goes ahead.
  void ReportRefused(std::uint32_t status) {
    usbStatus_ = status;
    lastError_ = kLastErrorNone;
  }
  void ClearStatus() {
    usbStatus_ = 0;
    driverStatus_ = 0;
  }

  std::uint32_t usbStatus_ = 0;
  std::uint32_t driverStatus_ = 0;
  std::uint32_t lastError_ = kLastErrorNone;

 private:
  std::uint8_t address_;
  int maxPacketSize_;
  std::shared_ptr<FailureNote> failure_;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Number of attached devices of the driver interface (vendor kVendorId on the bus), 0 to 255.
  virtual int CountDevices() = 0;
  // Closes what was open, opens the n-th device in enumeration order and builds its endpoints.
  // After a failure VendorId() and ProductId() read 0.
  virtual bool Open(std::uint8_t n) = 0;
  virtual std::uint16_t VendorId() const = 0;
  virtual std::uint16_t ProductId() const = 0;
  // Which attached device is open: the same non-zero value for two objects that have the same
  // device open, a different one for another device, 0 when closed. The libusb backend gives the
  // bus number and address, the virtual one the device's model.
  virtual std::uint64_t DeviceIdentity() const = 0;
  // The endpoint whose address matches (0 gives endpoint 0), or null.
  virtual UsbEndpoint* EndpointAt(std::uint8_t address) = 0;
  virtual UsbEndpoint* ControlEndpoint() = 0;
  virtual bool Reset() = 0;
  // Closes the device and frees its endpoints; no-op when closed.
  virtual void Close() = 0;

  // The backend's own words for the last failure of CountDevices, Open or Reset (the endpoints
  // keep their own).
  const FailureNote& LastFailure() const { return failure_; }

 protected:
  FailureNote& Failures() { return failure_; }

 private:
  FailureNote failure_;
};

}  // namespace orvex::usb
