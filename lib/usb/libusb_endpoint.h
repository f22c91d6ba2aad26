// One endpoint of a device opened through libusb.
//
// Every request, synchronous ones included, is a libusb_transfer submitted without a libusb
// time-out; its completion callback records the outcome. Whoever waits for a request handles
// libusb's events meanwhile (LibusbContext::HandleEventsUntil), so the callback mostly runs on
// the waiting thread itself. A synchronous Transfer aborts the endpoint when its Timeout()
// passes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/libusb_context.h"
#include "usb/transport.h"

struct libusb_device_handle;
struct libusb_transfer;

namespace orvex::usb {

class LibusbTransferRecord;

// The requests of one endpoint that libusb still owns. Shared with the endpoint's records, so
// that a record may outlive the endpoint that made it.
struct EndpointRequests {
  explicit EndpointRequests(std::shared_ptr<LibusbContext> libusb) : context(std::move(libusb)) {}
  const std::shared_ptr<LibusbContext> context;  // whose events bring the requests back
  // Guards the members below and the state of every record of the endpoint: lock 9 of the lock
  // table (device_table.h), taken under libusb's event lock (8) by the completion callbacks.
  std::mutex mutex;
  std::vector<LibusbTransferRecord*> inFlight;
  bool closing = false;  // the device is being closed: no request is taken any more
};

enum class EndpointKind : std::uint8_t { Control, Isochronous, Bulk, Interrupt };

class LibusbEndpoint final : public UsbEndpoint {
 public:
  // `kind` comes from bmAttributes; wMaxPacketSize as the descriptor gives it. `context` is the
  // one the handle was opened in.
  LibusbEndpoint(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, std::uint8_t address,
                 EndpointKind kind, std::uint16_t wMaxPacketSize);
  ~LibusbEndpoint() override;

  bool Transfer(std::uint8_t* buffer, int& length) override;
  std::unique_ptr<TransferRecord> NewTransferRecord() override;
  TransferContext BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) override;
  bool WaitTransfer(TransferRecord& record, int ms) override;
  bool FinishTransfer(std::uint8_t* buffer, int& length, TransferRecord& record,
                      TransferContext context) override;
  void SetTransferSize(int) override {}
  void Abort() override;

  // Refuses new requests, cancels every pending one and waits until libusb has given all of
  // them back; the device is closed only after this.
  void AbortAndDrain();

 private:
  bool Submit(LibusbTransferRecord& record, std::uint8_t* buffer, int length);

  libusb_device_handle* handle_;
  EndpointKind kind_;
  std::shared_ptr<EndpointRequests> requests_;
  // Reused by every synchronous Transfer; endpoints serve one thread at a time.
  std::unique_ptr<LibusbTransferRecord> syncRecord_;
};

}  // namespace orvex::usb
