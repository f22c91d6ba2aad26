/*
 * Carries out the requests of one USB endpoint as asynchronous libusb transfers and turns their
 * outcomes into status fields and failure notes. A request goes through BeginTransfer,
 * WaitTransfer and FinishTransfer in that order, and Transfer runs the three in a row on a record
 * of its own. Submit hands the record to libusb, OnEnded stores the outcome, and FinishTransfer
 * reads it and frees the record for reuse. The mutex in EndpointRequests guards the record states
 * and the in-flight list, and it must be free whenever a thread waits, because the callback takes
 * it.
 */
#include "usb/libusb_endpoint.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace orvex::usb {
namespace {

constexpr std::size_t kSetupBytes = LIBUSB_CONTROL_SETUP_SIZE;
// Room for the setup packet and 64 data bytes, so that short control requests reuse the buffer
// without allocating.
constexpr std::size_t kControlReserve = kSetupBytes + 64;

int PacketSizeOf(std::uint16_t wMaxPacketSize) {
  // Bits 0-10 are the packet size, bits 11-12 the additional packets per microframe: 0x1400 gives
  // 1024 * (1 + 2) = 3072, and 0x0200 gives 512.
  return (wMaxPacketSize & 0x7FF) * (1 + ((wMaxPacketSize >> 11) & 0x3));
}

// libusb's error codes are negative and the status field is unsigned: LIBUSB_ERROR_BUSY (-6)
// becomes 6.
std::uint32_t Magnitude(int libusbError) { return static_cast<std::uint32_t>(-libusbError); }

// libusb's own name of a request's end (libusb_error_name names the error codes only).
const char* StatusName(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return "LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
  }
  return "an unknown libusb transfer status";
}

}  // namespace

// One libusb_transfer, allocated once and reused by every request of its slot. Its state and
// outcome are guarded by the endpoint's EndpointRequests::mutex.
class LibusbTransferRecord final : public TransferRecord {
 public:
  // Submit moves a record from Idle to InFlight, OnEnded to Ended, and FinishTransfer back to
  // Idle.
  enum class State { Idle, InFlight, Ended };

  explicit LibusbTransferRecord(std::shared_ptr<EndpointRequests> requests)
      : requests_(std::move(requests)), transfer_(libusb_alloc_transfer(0)) {
    controlBuffer_.reserve(kControlReserve);
  }

  ~LibusbTransferRecord() override {
    if (transfer_ == nullptr) return;
    // libusb may still write to the transfer and its buffer while the request is in flight, so it
    // has to come back before anything is freed.
    CancelAndCollect();
    libusb_free_transfer(transfer_);
  }

  LibusbTransferRecord(const LibusbTransferRecord&) = delete;
  LibusbTransferRecord& operator=(const LibusbTransferRecord&) = delete;

  libusb_transfer* Transfer() const { return transfer_; }

  // The setup packet and data stage of a control request; grows only for longer requests.
  std::uint8_t* ControlBuffer(int dataLength) {
    // Resizing may move the buffer, so this is called only once Submit has seen that the record is
    // not in flight. 18 data bytes make 26 in all.
    controlBuffer_.resize(kSetupBytes + static_cast<std::size_t>(dataLength));
    return controlBuffer_.data();
  }
  const std::uint8_t* ControlData() const { return controlBuffer_.data() + kSetupBytes; }

  // Without the requests' mutex: true once the request is no longer in flight, handling
  // libusb's events until then, for at most `deadline`.
  bool AwaitEnd(LibusbContext::Clock::time_point deadline) {
    return requests_->context->HandleEventsUntil(
        [this] {
          // HandleEventsUntil calls this on the waiting thread, so a caller already holding the
          // mutex would deadlock here.
          std::lock_guard<std::mutex> guard(requests_->mutex);
          return state != State::InFlight;
        },
        deadline);
  }

  // Without the requests' mutex: cancels the request if it is in flight and waits until libusb
  // has given it back.
  void CancelAndCollect() {
    {
      std::lock_guard<std::mutex> guard(requests_->mutex);
      if (state != State::InFlight) return;
      // Cancelling only asks; the request stays in flight until OnEnded has run. The mutex keeps
      // the state from changing between the check and this call.
      libusb_cancel_transfer(transfer_);
    }
    // No deadline: returning early would let the caller reuse or free memory that libusb still
    // owns.
    AwaitEnd(LibusbContext::Clock::time_point::max());
  }

  // Runs inside libusb's event handling, on whichever thread handles the events; libusb then
  // wakes the threads that wait for events.
  static void LIBUSB_CALL OnEnded(libusb_transfer* transfer) {
    auto* record = static_cast<LibusbTransferRecord*>(transfer->user_data);
    EndpointRequests& requests = *record->requests_;
    std::lock_guard<std::mutex> guard(requests.mutex);
    record->status = transfer->status;
    record->actualLength = transfer->actual_length;
    // The state and the in-flight list change under one hold of the mutex, so a waiter never sees
    // one without the other.
    record->state = State::Ended;
    std::erase(requests.inFlight, record);
  }

  State state = State::Idle;
  // Meaningful only in state Ended; the initial value is never taken for an outcome.
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actualLength = 0;
  // The direction as submitted, kept so that FinishTransfer does not depend on the endpoint's
  // Direction field staying unchanged.
  bool controlIn = false;

 private:
  std::shared_ptr<EndpointRequests> requests_;
  libusb_transfer* transfer_;
  std::vector<std::uint8_t> controlBuffer_;
};

LibusbEndpoint::LibusbEndpoint(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                               std::uint8_t address, EndpointKind kind, std::uint16_t wMaxPacketSize)
    : UsbEndpoint(address, PacketSizeOf(wMaxPacketSize)),
      handle_(handle),
      kind_(kind),
      requests_(std::make_shared<EndpointRequests>(std::move(context))),
      syncRecord_(std::make_unique<LibusbTransferRecord>(requests_)) {}

// After a drain by the device's Close this finds nothing in flight and returns at once.
LibusbEndpoint::~LibusbEndpoint() { AbortAndDrain(); }

bool LibusbEndpoint::Transfer(std::uint8_t* buffer, int& length) {
  TransferContext context = BeginTransfer(buffer, length, *syncRecord_);
  if (context == nullptr) {
    length = 0;
    return false;
  }
  const bool ended = WaitTransfer(*syncRecord_, Timeout());
  // Cancels every request in flight on this endpoint, not just this one.
  if (!ended) Abort();
  // Needed after a time-out too, as it collects the cancelled request. One that completed just
  // before the cancellation still counts as a success.
  const bool succeeded = FinishTransfer(buffer, length, *syncRecord_, context);
  // FinishTransfer stays silent about cancelled requests, so the time-out is noted here.
  if (!ended && !succeeded) Failures().Note("endpoint 0x%02X: no answer within %d ms", Address(), Timeout());
  return succeeded;
}

std::unique_ptr<TransferRecord> LibusbEndpoint::NewTransferRecord() {
  return std::make_unique<LibusbTransferRecord>(requests_);
}

// The returned context is the record's own address, used only as a non-null sign that the request
// was queued. Except for control requests, libusb works directly on `buffer`, which must therefore
// stay valid until FinishTransfer returns.
TransferContext LibusbEndpoint::BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) {
  auto& libusbRecord = static_cast<LibusbTransferRecord&>(record);
  ClearStatus();
  lastError_ = kLastErrorNone;
  if (!Submit(libusbRecord, buffer, length)) return nullptr;
  lastError_ = kLastErrorPending;
  return &libusbRecord;
}

// Fills the record's transfer and submits it, holding the requests' mutex so that an Abort on
// another thread either sees the request in flight or comes before it.
bool LibusbEndpoint::Submit(LibusbTransferRecord& record, std::uint8_t* buffer, int length) {
  libusb_transfer* transfer = record.Transfer();
  if (transfer == nullptr) {
    usbStatus_ = Magnitude(LIBUSB_ERROR_NO_MEM);
    Failures().Note("endpoint 0x%02X: libusb_alloc_transfer: LIBUSB_ERROR_NO_MEM (%d)", Address(), LIBUSB_ERROR_NO_MEM);
    return false;
  }
  // A control request carries its length in a 16-bit field, hence the limit of 0xFFFF. A null
  // buffer is accepted for a length of 0.
  if (length < 0 || (buffer == nullptr && length > 0) || kind_ == EndpointKind::Isochronous ||
      (kind_ == EndpointKind::Control && length > 0xFFFF)) {
    usbStatus_ = Magnitude(LIBUSB_ERROR_INVALID_PARAM);
    Failures().Note("endpoint 0x%02X: a request of %d bytes: LIBUSB_ERROR_INVALID_PARAM (%d)", Address(), length,
                    LIBUSB_ERROR_INVALID_PARAM);
    return false;
  }
  std::lock_guard<std::mutex> guard(requests_->mutex);
  // Checked under the mutex that AbortAndDrain takes to set `closing`, so a request is either
  // refused here or seen by its cancel loop. Refilling a transfer in flight would corrupt the
  // running request.
  if (requests_->closing || record.state == LibusbTransferRecord::State::InFlight) {
    const int refusal = requests_->closing ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_BUSY;
    usbStatus_ = Magnitude(refusal);
    Failures().Note("endpoint 0x%02X: %s: %s (%d)", Address(),
                    requests_->closing ? "the device is being closed" : "its record has a request in flight",
                    libusb_error_name(refusal), refusal);
    return false;
  }
  switch (kind_) {
    case EndpointKind::Control: {
      // Direction is bit 7, the type bits 5-6 and the target the low bits: 1, 2 and 0 give 128 +
      // 64 + 0 = 0xC0.
      const std::uint8_t requestType =
          static_cast<std::uint8_t>(Direction * 128 + RequestType * 32 + Target);
      std::uint8_t* control = record.ControlBuffer(length);
      libusb_fill_control_setup(control, requestType, RequestCode, RequestValue, RequestIndex,
                                static_cast<std::uint16_t>(length));
      record.controlIn = (requestType & LIBUSB_ENDPOINT_IN) != 0;
      if (!record.controlIn && length > 0) std::memcpy(control + kSetupBytes, buffer, static_cast<std::size_t>(length));
      // Takes the total length from the setup packet, which must be filled in before this.
      libusb_fill_control_transfer(transfer, handle_, control, &LibusbTransferRecord::OnEnded, &record, 0);
      break;
    }
    case EndpointKind::Interrupt:
      libusb_fill_interrupt_transfer(transfer, handle_, Address(), buffer, length,
                                     &LibusbTransferRecord::OnEnded, &record, 0);
      break;
    default:
      libusb_fill_bulk_transfer(transfer, handle_, Address(), buffer, length,
                                &LibusbTransferRecord::OnEnded, &record, 0);
      break;
  }
  // The mutex is still held, so if the request ends at once on another thread, OnEnded waits until
  // the record is marked and listed below. Otherwise InFlight would overwrite Ended and the waiter
  // would never finish.
  const int result = libusb_submit_transfer(transfer);
  if (result != LIBUSB_SUCCESS) {
    // No callback follows a failed submission; Idle also drops an older outcome that was never
    // fetched.
    record.state = LibusbTransferRecord::State::Idle;
    usbStatus_ = Magnitude(result);
    Failures().Note("endpoint 0x%02X: libusb_submit_transfer: %s (%d)", Address(), libusb_error_name(result), result);
    return false;
  }
  record.state = LibusbTransferRecord::State::InFlight;
  requests_->inFlight.push_back(&record);
  return true;
}

bool LibusbEndpoint::WaitTransfer(TransferRecord& record, int ms) {
  // With `ms` at 0 or below the deadline has already passed, so the state is looked at once and no
  // events are handled.
  return static_cast<LibusbTransferRecord&>(record).AwaitEnd(LibusbContext::Clock::now() +
                                                             std::chrono::milliseconds(std::max(ms, 0)));
}

bool LibusbEndpoint::FinishTransfer(std::uint8_t* buffer, int& length, TransferRecord& record,
                                    TransferContext context) {
  auto& libusbRecord = static_cast<LibusbTransferRecord&>(record);
  // Comes before the lock because it takes the mutex itself. It returns at once for a request that
  // has ended and cancels one still running.
  libusbRecord.CancelAndCollect();
  std::lock_guard<std::mutex> lock(requests_->mutex);
  lastError_ = kLastErrorNone;
  const bool ended = context != nullptr && libusbRecord.state == LibusbTransferRecord::State::Ended;
  // The outcome can be fetched once; a second call finds Idle and fails with
  // LIBUSB_ERROR_NOT_FOUND.
  libusbRecord.state = LibusbTransferRecord::State::Idle;
  if (!ended || libusbRecord.status != LIBUSB_TRANSFER_COMPLETED) {
    usbStatus_ = ended ? static_cast<std::uint32_t>(libusbRecord.status) : Magnitude(LIBUSB_ERROR_NOT_FOUND);
    // A request the library cancelled (Abort, or collected here before it ended) failed by its
    // own doing, and one never queued has its refusal noted already.
    if (ended && libusbRecord.status != LIBUSB_TRANSFER_CANCELLED) {
      Failures().Note("endpoint 0x%02X: the request ended with %s (%d)", Address(), StatusName(libusbRecord.status),
                      static_cast<int>(libusbRecord.status));
    }
    length = 0;
    return false;
  }
  usbStatus_ = 0;
  // Never reports more than the caller's length: 18 bytes received for a length of 64 give 18.
  const int moved = std::min(libusbRecord.actualLength, std::max(length, 0));
  // Control data arrived in the record's own buffer behind the setup packet; other kinds were
  // received straight into the caller's.
  if (kind_ == EndpointKind::Control && libusbRecord.controlIn && moved > 0 && buffer != nullptr) {
    std::memcpy(buffer, libusbRecord.ControlData(), static_cast<std::size_t>(moved));
  }
  length = moved;
  return true;
}

void LibusbEndpoint::Abort() {
  std::lock_guard<std::mutex> guard(requests_->mutex);
  // The list is left alone, since OnEnded removes each record as its request comes back. Later
  // requests are still accepted.
  for (LibusbTransferRecord* record : requests_->inFlight) libusb_cancel_transfer(record->Transfer());
}

void LibusbEndpoint::AbortAndDrain() {
  {
    std::lock_guard<std::mutex> guard(requests_->mutex);
    // Set under the same lock as the cancellations, so nothing can join the list afterwards and an
    // empty list stays empty.
    requests_->closing = true;
    for (LibusbTransferRecord* record : requests_->inFlight) libusb_cancel_transfer(record->Transfer());
  }
  // The mutex is released by now; the callbacks that empty the list need it.
  requests_->context->HandleEventsUntil(
      [this] {
        std::lock_guard<std::mutex> guard(requests_->mutex);
        return requests_->inFlight.empty();
      },
      LibusbContext::Clock::time_point::max());
}

}  // namespace orvex::usb
