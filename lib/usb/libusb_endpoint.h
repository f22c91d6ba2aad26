// One endpoint of a device opened through libusb.
//
// Every request, synchronous ones included, is a libusb_transfer submitted without a libusb
// time-out; its completion callback (on the context's event thread) records the outcome and
// notifies the endpoint's condition variable. A synchronous Transfer waits for that itself
// and aborts the endpoint when its Timeout() passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/transport.h"

struct libusb_device_handle;
struct libusb_transfer;

namespace orvex::usb {

class LibusbTransferRecord;

// The requests of one endpoint that libusb still owns. Shared with the endpoint's records, so
// that a record may outlive the endpoint that made it.
struct EndpointRequests {
  std::mutex mutex;  // guards the members below and the state of every record of the endpoint
  std::condition_variable ended;
  std::vector<LibusbTransferRecord*> inFlight;
  bool closing = false;  // the device is being closed: no request is taken any more
};

enum class EndpointKind : std::uint8_t { Control, Isochronous, Bulk, Interrupt };

class LibusbEndpoint final : public UsbEndpoint {
 public:
  // `kind` comes from bmAttributes; wMaxPacketSize as the descriptor gives it.
  LibusbEndpoint(libusb_device_handle* handle, std::uint8_t address, EndpointKind kind,
                 std::uint16_t wMaxPacketSize);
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
