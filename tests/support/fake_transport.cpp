/*
 * Stands in for the USB transport so that a test decides how data requests end. BeginTransfer
 * numbers a request and takes its outcome from the ledger's script, WaitTransfer sleeps on a
 * shared condition variable, and FinishTransfer settles it; Abort may end it earlier from another
 * thread. The ledger's mutex guards the script, the counters and the state in the completion
 * records alike.
 */
#include "fake_transport.h"

#include <chrono>

#include "capacities.h"
#include "usb/device_source.h"

namespace orvex::testing {

// Carries one request's state from BeginTransfer to FinishTransfer. It enters itself in the
// endpoint's set so that Abort can reach it, and its destructor uses the endpoint again, so the
// endpoint must outlive it.
class FakeDataEndpoint::Record final : public usb::TransferRecord {
 public:
  explicit Record(FakeDataEndpoint& owner) : owner_(owner) {
    std::lock_guard<std::mutex> lock(owner_.ledger_->mutex);
    owner_.records_.insert(this);
  }
  ~Record() override {
    std::lock_guard<std::mutex> lock(owner_.ledger_->mutex);
    if (pending) ++owner_.ledger_->releasedWhileBusy;
    owner_.records_.erase(this);
  }
  bool pending = false;
  bool queued = false;  // a request was accepted and not yet finished
  bool look = false;    // a single packet's request, outside the script
  Outcome outcome;

 private:
  FakeDataEndpoint& owner_;
};

namespace {

// Command and control endpoints: every transfer succeeds at once.
class AcceptingEndpoint final : public usb::UsbEndpoint {
 public:
  explicit AcceptingEndpoint(std::uint8_t address) : UsbEndpoint(address, 512) {}
  bool Transfer(std::uint8_t*, int&) override { return true; }
  std::unique_ptr<usb::TransferRecord> NewTransferRecord() override { return nullptr; }
  usb::TransferContext BeginTransfer(std::uint8_t*, int, usb::TransferRecord&) override { return nullptr; }
  bool WaitTransfer(usb::TransferRecord&, int) override { return true; }
  bool FinishTransfer(std::uint8_t*, int&, usb::TransferRecord&, usb::TransferContext) override { return false; }
  void SetTransferSize(int) override {}
  void Abort() override {}
};

class FakeDevice final : public usb::UsbDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeLedger> ledger) : data_(std::move(ledger)), command_(0x02), control_(0x00) {}
  int CountDevices() override { return kMaxDevices; }
  bool Open(std::uint8_t n) override {
    // Identity 0 is left for a closed device: index 0 gets 1, index 127 gets 128.
    identity_ = std::uint64_t{n} + 1;  // every index opens a device of its own
    return true;
  }
  std::uint16_t VendorId() const override { return 0x04B4; }
  std::uint16_t ProductId() const override { return 0x1004; }
  std::uint64_t DeviceIdentity() const override { return identity_; }
  usb::UsbEndpoint* EndpointAt(std::uint8_t address) override {
    if (address == 0x86) return &data_;
    if (address == 0x02) return &command_;
    return address == 0 ? &control_ : nullptr;
  }
  usb::UsbEndpoint* ControlEndpoint() override { return &control_; }
  bool Reset() override { return true; }
  void Close() override { identity_ = 0; }

 private:
  std::uint64_t identity_ = 0;
  FakeDataEndpoint data_;
  AcceptingEndpoint command_;
  AcceptingEndpoint control_;
};

// Writes the low 24 bits, most significant first: code 2005 (0x07D5) becomes 0, 0, 0x07, 0xD5.
void PutRecord(std::uint8_t* at, std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  at[0] = 0;
  at[1] = static_cast<std::uint8_t>(bits >> 16);
  at[2] = static_cast<std::uint8_t>(bits >> 8);
  at[3] = static_cast<std::uint8_t>(bits);
}

}  // namespace

FakeDataEndpoint::FakeDataEndpoint(std::shared_ptr<FakeLedger> ledger)
    : UsbEndpoint(0x86, 512), ledger_(std::move(ledger)) {}

bool FakeDataEndpoint::Transfer(std::uint8_t*, int& length) {
  length = 0;  // the drain after a FIFO clear: a zero-length packet
  return true;
}

std::unique_ptr<usb::TransferRecord> FakeDataEndpoint::NewTransferRecord() { return std::make_unique<Record>(*this); }

usb::TransferContext FakeDataEndpoint::BeginTransfer(std::uint8_t* buffer, int length, usb::TransferRecord& base) {
  auto& record = static_cast<Record&>(base);
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  // The length alone marks a look, which returns before the numbering below and so does not shift
  // the script's request numbers.
  record.look = length == MaxPacketSize();
  if (record.look) {
    usbStatus_ = 0;
    lastError_ = usb::kLastErrorPending;
    return &record;
  }
  // Numbers start at 0, and a refused request uses one up too.
  const int request = ledger_->begun++;
  ledger_->beginLengths.insert(length);
  if (record.queued) ++ledger_->queuedWhileBusy;
  const auto scripted = ledger_->script.find(request);
  const bool hasOutcome = scripted != ledger_->script.end();
  if (hasOutcome && scripted->second.kind == Outcome::Kind::Refuse) {
    usbStatus_ = 1;
    return nullptr;
  }
  usbStatus_ = 0;
  lastError_ = usb::kLastErrorPending;
  ++ledger_->accepted;
  record.queued = true;
  record.outcome = hasOutcome ? scripted->second : Outcome{Outcome::Kind::Expire, 0};
  // An unscripted request is pending too, but its kind turns to Fail below, so WaitTransfer sleeps
  // until Abort or the timeout; a scripted Expire keeps its kind, which makes the wait return
  // false at once.
  record.pending = !hasOutcome || record.outcome.kind == Outcome::Kind::Expire;
  if (!hasOutcome) record.outcome.kind = Outcome::Kind::Fail;  // held until an abort cancels it
  if (record.outcome.kind == Outcome::Kind::Deliver) {
    // The data is in the buffer before any wait, so the scripted bytes must fit it. Ten bytes give
    // two whole records, while FinishTransfer still reports 10.
    for (int i = 0; i < record.outcome.bytes / 4; ++i) PutRecord(buffer + 4 * i, FakeCode(request, i));
  }
  return &record;
}

// True means the request has ended, not that it succeeded: FinishTransfer tells that. The mutex is
// released during the sleep, which lets Abort in.
bool FakeDataEndpoint::WaitTransfer(usb::TransferRecord& base, int ms) {
  auto& record = static_cast<Record&>(base);
  std::unique_lock<std::mutex> lock(ledger_->mutex);
  if (record.look) return true;
  if (record.pending && record.outcome.kind == Outcome::Kind::Expire) return false;
  return ended_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !record.pending; });
}

bool FakeDataEndpoint::FinishTransfer(std::uint8_t*, int& length, usb::TransferRecord& base, usb::TransferContext) {
  auto& record = static_cast<Record&>(base);
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  length = 0;
  if (record.look) {
    record.look = false;
    return true;  // a zero-length packet
  }
  if (!record.queued) return false;
  record.queued = false;
  ++ledger_->finished;
  // Neither the script nor Abort has ended this request, so finishing it counts as cancelling it.
  if (record.pending) {
    record.pending = false;
    ++ledger_->cancelledByFinish;
    return false;
  }
  if (record.outcome.kind != Outcome::Kind::Deliver) return false;
  length = record.outcome.bytes;
  return true;
}

void FakeDataEndpoint::SetTransferSize(int size) {
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  ledger_->transferSizeHint = size;
}

void FakeDataEndpoint::Abort() {
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  ++ledger_->aborts;
  // Requests that already delivered keep their bytes for FinishTransfer. queued stays set, so an
  // aborted request must still be finished.
  for (Record* record : records_) {
    if (!record->pending) continue;
    record->pending = false;
    record->outcome.kind = Outcome::Kind::Fail;
  }
  ended_.notify_all();
}

FakeDeviceSource::FakeDeviceSource(std::shared_ptr<FakeLedger> ledger) {
  // The devices made here share one ledger, so request numbers run on when an index is reopened.
  usb::SetDeviceFactory([ledger] { return std::make_unique<FakeDevice>(ledger); });
}

FakeDeviceSource::~FakeDeviceSource() { usb::SetDeviceFactory(nullptr); }

}  // namespace orvex::testing
