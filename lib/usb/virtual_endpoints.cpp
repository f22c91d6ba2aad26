#include "usb/virtual_endpoints.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "protocol.h"

namespace orvex::usb {
namespace {

using sim::Clock;

constexpr int kControlPacket = 64;
// Interrupt moderation: a waiter whose request is not yet due sleeps this much longer, so that it
// wakes to a batch of due requests instead of once per request. It ends early once every queued
// request could be answered, so the records meanwhile always have room and no set is lost to it.
constexpr auto kCompletionModeration = std::chrono::milliseconds(5);

constexpr const char* kUnplugged = "the virtual device is unplugged";

class ImmediateRequest final : public TransferRecord {
 public:
  bool succeeded = false;
  int received = 0;
};

}  // namespace

// --- bulk IN ---------------------------------------------------------------------------------

VirtualStreamEndpoint::VirtualStreamEndpoint(std::shared_ptr<sim::SimDevice> device)
    : UsbEndpoint(kDataEndpoint, kBulkPacketBytes), device_(std::move(device)) {
  // The first object to open the device serves its wire; one opened beside it (which the library
  // closes again at once) leaves it alone.
  std::lock_guard<std::mutex> lock(device_->wireMutex);
  if (device_->openQueue == nullptr) device_->openQueue = this;
}

VirtualStreamEndpoint::~VirtualStreamEndpoint() {
  {
    std::lock_guard<std::mutex> lock(device_->wireMutex);
    EndAllFailed(nullptr);
    if (device_->openQueue == this) device_->openQueue = nullptr;
  }
  device_->wireChanged.notify_all();
}

bool VirtualStreamEndpoint::Transfer(std::uint8_t* buffer, int& length) {
  const TransferContext context = BeginTransfer(buffer, length, syncRequest_);
  if (context == nullptr) {
    length = 0;
    return false;
  }
  if (!WaitTransfer(syncRequest_, kTimeoutMs)) Abort();  // on expiry the endpoint is aborted
  return FinishTransfer(buffer, length, syncRequest_, context);
}

std::unique_ptr<TransferRecord> VirtualStreamEndpoint::NewTransferRecord() {
  return std::make_unique<VirtualRequest>();
}

TransferContext VirtualStreamEndpoint::BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) {
  return BeginTransferAt(buffer, length, record, Clock::now());
}

TransferContext VirtualStreamEndpoint::BeginTransferAt(std::uint8_t* buffer, int length, TransferRecord& record,
                                                       Clock::time_point now) {
  auto& request = static_cast<VirtualRequest&>(record);
  std::lock_guard<std::mutex> lock(device_->wireMutex);
  if (!device_->plugged.load() || request.state == VirtualRequest::State::Queued || length < 0) {
    ReportRefused(kVirtualStatusRefused);
    if (!device_->plugged.load()) {
      Failures().Note("endpoint 0x%02X: %s", Address(), kUnplugged);
    } else if (length < 0) {
      Failures().Note("endpoint 0x%02X: a request of %d bytes", Address(), length);
    } else {
      Failures().Note("endpoint 0x%02X: the request's record is still queued", Address());
    }
    return nullptr;
  }
  ClearStatus();
  request.buffer = buffer;
  request.length = length;
  request.succeeded = false;
  request.received = 0;
  request.failure = nullptr;
  // Up to this moment the device could fill only the requests queued before this one, and dropped what
  // found no room in them or its FIFO; the new request takes sets from now on.
  device_->model.Update(now, queuedBytes_);
  Enqueue(request);
  lastError_ = kLastErrorPending;
  return &request;
}

bool VirtualStreamEndpoint::WaitTransfer(TransferRecord& record, int ms) {
  auto& request = static_cast<VirtualRequest&>(record);
  std::unique_lock<std::mutex> lock(device_->wireMutex);
  if (request.state != VirtualRequest::State::Queued) return true;
  Clock::time_point now = Clock::now();
  const Clock::time_point deadline = now + std::chrono::milliseconds(std::max(ms, 0));
  for (bool slept = false;; slept = true) {
    // After a sleep, everything that came due meanwhile is completed in one go, so that the
    // requests behind this one need no wait of their own.
    const Clock::time_point headReady = Serve(slept ? nullptr : &request, now);
    if (request.state != VirtualRequest::State::Queued) break;
    if (now >= deadline) return false;
    ++sleepingWaiters_;
    device_->wireChanged.wait_until(lock, std::min(deadline, ModeratedWake(headReady, now)));
    --sleepingWaiters_;
    now = Clock::now();
  }
  return true;
}

bool VirtualStreamEndpoint::FinishTransfer(std::uint8_t*, int& length, TransferRecord& record,
                                           TransferContext context) {
  return FinishTransferAt(length, record, context, Clock::now());
}

bool VirtualStreamEndpoint::FinishTransferAt(int& length, TransferRecord& record, TransferContext context,
                                             Clock::time_point now) {
  auto& request = static_cast<VirtualRequest&>(record);
  std::lock_guard<std::mutex> lock(device_->wireMutex);
  if (request.state == VirtualRequest::State::Queued) {
    Serve(&request, now);  // what the device could answer by now has arrived
    if (request.state == VirtualRequest::State::Queued) {
      Remove(request);
      request.state = VirtualRequest::State::Ended;
      request.succeeded = false;
      request.received = 0;
      request.failure = nullptr;
    }
  }
  const bool collected = context == &request && request.state == VirtualRequest::State::Ended;
  length = collected ? request.received : 0;
  const bool succeeded = collected && request.succeeded;
  if (collected && !succeeded && request.failure != nullptr) {
    Failures().Note("endpoint 0x%02X: %s", Address(), request.failure);
  }
  request.state = VirtualRequest::State::Idle;
  return succeeded;
}

void VirtualStreamEndpoint::Abort() {
  {
    std::lock_guard<std::mutex> lock(device_->wireMutex);
    EndAllFailed(nullptr);
  }
  device_->wireChanged.notify_all();
}

Clock::time_point VirtualStreamEndpoint::ModeratedWake(Clock::time_point headReady, Clock::time_point now) {
  if (headReady == Clock::time_point::max()) return headReady;
  // The batch ends as the last request that is ready within the moderation becomes ready (as a
  // controller's interrupt that the completion of a transfer raises, held back to gather more),
  // so its last request completes as it comes; at the latest once every queued request could be
  // answered.
  const Clock::time_point batchEnd = headReady + kCompletionModeration;
  Clock::time_point wake = headReady;
  std::int64_t bytes = 0;
  for (const VirtualRequest* at = head_; at != nullptr; at = at->next) {
    bytes += at->length;
    const auto length = static_cast<int>(std::min<std::int64_t>(bytes, std::numeric_limits<int>::max()));
    const Clock::time_point ready = device_->model.WhenReadable(length, now);
    if (ready > batchEnd) break;
    wake = ready;
  }
  return std::max(headReady, wake);
}

Clock::time_point VirtualStreamEndpoint::Serve(VirtualRequest* target, Clock::time_point now) {
  if (device_->plugged.load() && device_->BusStalledLocked(now)) return device_->busStalledUntil;
  bool endedAny = false;
  Clock::time_point headReady = Clock::time_point::max();
  while (head_ != nullptr) {
    if (!device_->plugged.load()) {
      EndAllFailed(kUnplugged);
      endedAny = true;
      break;
    }
    VirtualRequest& request = *head_;
    const sim::StreamRead read =
        device_->model.ReadStream(request.buffer, request.length, now, queuedBytes_ - request.length);
    if (read.kind == sim::StreamRead::Kind::NotReady) {
      headReady = device_->model.WhenReadable(request.length, now);
      break;
    }
    PopHead();
    request.state = VirtualRequest::State::Ended;
    request.succeeded = true;
    request.received = read.bytes;
    endedAny = true;
    if (&request == target) {
      headReady = now;
      break;
    }
  }
  if (endedAny && sleepingWaiters_ > 0) device_->wireChanged.notify_all();
  return headReady;
}

void VirtualStreamEndpoint::Enqueue(VirtualRequest& request) {
  request.state = VirtualRequest::State::Queued;
  request.next = nullptr;
  if (tail_ == nullptr) {
    head_ = &request;
  } else {
    tail_->next = &request;
  }
  tail_ = &request;
  queuedBytes_ += request.length;
}

VirtualRequest& VirtualStreamEndpoint::PopHead() {
  VirtualRequest& request = *head_;
  head_ = request.next;
  if (head_ == nullptr) tail_ = nullptr;
  request.next = nullptr;
  queuedBytes_ -= request.length;
  return request;
}

void VirtualStreamEndpoint::Remove(VirtualRequest& request) {
  VirtualRequest* previous = nullptr;
  for (VirtualRequest* at = head_; at != nullptr; previous = at, at = at->next) {
    if (at != &request) continue;
    (previous == nullptr ? head_ : previous->next) = at->next;
    if (tail_ == at) tail_ = previous;
    at->next = nullptr;
    queuedBytes_ -= at->length;
    return;
  }
}

void VirtualStreamEndpoint::EndAllFailed(const char* failure) {
  while (head_ != nullptr) {
    VirtualRequest& request = PopHead();
    request.state = VirtualRequest::State::Ended;
    request.succeeded = false;
    request.received = 0;
    request.failure = failure;
  }
}

// --- control and bulk OUT --------------------------------------------------------------------

std::unique_ptr<TransferRecord> VirtualImmediateEndpoint::NewTransferRecord() {
  return std::make_unique<ImmediateRequest>();
}

TransferContext VirtualImmediateEndpoint::BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) {
  auto& request = static_cast<ImmediateRequest&>(record);
  if (!device_->plugged.load()) {
    ReportRefused(kVirtualStatusRefused);
    Failures().Note("endpoint 0x%02X: %s", Address(), kUnplugged);
    return nullptr;
  }
  ClearStatus();
  request.received = length;
  request.succeeded = Transfer(buffer, request.received);
  lastError_ = kLastErrorNone;
  return &request;
}

bool VirtualImmediateEndpoint::FinishTransfer(std::uint8_t*, int& length, TransferRecord& record,
                                              TransferContext context) {
  auto& request = static_cast<ImmediateRequest&>(record);
  const bool collected = context == &request;
  length = collected ? request.received : 0;
  const bool succeeded = collected && request.succeeded;
  request.succeeded = false;
  request.received = 0;
  return succeeded;
}

VirtualControlEndpoint::VirtualControlEndpoint(std::shared_ptr<sim::SimDevice> device)
    : VirtualImmediateEndpoint(kControlEndpoint, kControlPacket, std::move(device)) {}

bool VirtualControlEndpoint::Transfer(std::uint8_t* buffer, int& length) {
  if (!device_->plugged.load() || Direction != 1) {  // the device has no host-to-device request
    Failures().Note("endpoint 0x%02X: %s", Address(),
                    device_->plugged.load() ? "the virtual device takes no host-to-device request" : kUnplugged);
    length = 0;
    return false;
  }
  const sim::ControlSetup setup{
      static_cast<std::uint8_t>(Direction * 128 + RequestType * 32 + Target), RequestCode, RequestValue,
      RequestIndex, static_cast<std::uint16_t>(std::clamp(length, 0, 0xFFFF))};
  const int answered = device_->model.ControlIn(setup, buffer, length);
  length = std::max(answered, 0);
  if (answered < 0) {
    Failures().Note("endpoint 0x%02X: the virtual device stalls request 0x%02X (bmRequestType 0x%02X)", Address(),
                    RequestCode, setup.requestType);
  }
  return answered >= 0;
}

VirtualCommandEndpoint::VirtualCommandEndpoint(std::shared_ptr<sim::SimDevice> device, VirtualStreamEndpoint& stream)
    : VirtualImmediateEndpoint(kCommandEndpoint, kBulkPacketBytes, std::move(device)), stream_(stream) {}

bool VirtualCommandEndpoint::Transfer(std::uint8_t* buffer, int& length) {
  if (!device_->plugged.load()) {
    Failures().Note("endpoint 0x%02X: %s", Address(), kUnplugged);
    length = 0;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(device_->wireMutex);
    const Clock::time_point now = Clock::now();
    stream_.ServeDueLocked(now);
    device_->model.ReceiveCommand(buffer, length, now);
  }
  device_->wireChanged.notify_all();  // the command may let a waiting request end
  return true;
}

}  // namespace orvex::usb
