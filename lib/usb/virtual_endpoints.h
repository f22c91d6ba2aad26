// The endpoints of a virtual device (see virtual_backend.h for how requests are served).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/sim_bus.h"
#include "usb/transport.h"

namespace orvex::usb {

// UsbStatus after a request the virtual device refused (unplugged, or the record still busy).
inline constexpr std::uint32_t kVirtualStatusRefused = 1;

// One asynchronous request on the data endpoint. Every field is guarded by the device's wire
// mutex.
class VirtualRequest final : public TransferRecord {
 public:
  enum class State { Idle, Queued, Ended };
  State state = State::Idle;
  std::uint8_t* buffer = nullptr;
  int length = 0;
  bool succeeded = false;
  int received = 0;
  // Why it failed, when the device made it fail (null when it was cancelled or succeeded).
  const char* failure = nullptr;
  VirtualRequest* next = nullptr;  // the queue is a list through the requests: nothing allocated
};

// Bulk IN 0x86: the sample stream.
class VirtualStreamEndpoint final : public UsbEndpoint, public sim::WireQueue {
 public:
  explicit VirtualStreamEndpoint(std::shared_ptr<sim::SimDevice> device);
  ~VirtualStreamEndpoint() override;

  bool Transfer(std::uint8_t* buffer, int& length) override;
  std::unique_ptr<TransferRecord> NewTransferRecord() override;
  TransferContext BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) override;
  bool WaitTransfer(TransferRecord& record, int ms) override;
  bool FinishTransfer(std::uint8_t* buffer, int& length, TransferRecord& record, TransferContext context) override;
  void SetTransferSize(int) override {}
  void Abort() override;
  bool Paced() const override { return device_->model.Paced(); }

  // BeginTransfer and FinishTransfer at a given time on the device's clock, for tests that play
  // a timeline; the overrides above pass the time of the call.
  TransferContext BeginTransferAt(std::uint8_t* buffer, int length, TransferRecord& record, sim::Clock::time_point now);
  bool FinishTransferAt(int& length, TransferRecord& record, TransferContext context, sim::Clock::time_point now);

  // Before a command changes the model, or when someone outside looks at it: what was due
  // comes first.
  void ServeDueLocked(sim::Clock::time_point now) override { Serve(nullptr, now); }

 private:
  // Answers head requests until `target` has ended (all that can, when null); returns when the
  // head can next make progress.
  sim::Clock::time_point Serve(VirtualRequest* target, sim::Clock::time_point now);
  // When a waiter whose head request is due at `headReady` wakes: somewhat later, so that the
  // requests queued behind it are due by then too (see kCompletionModeration).
  sim::Clock::time_point ModeratedWake(sim::Clock::time_point headReady, sim::Clock::time_point now);
  void Enqueue(VirtualRequest& request);
  VirtualRequest& PopHead();
  void Remove(VirtualRequest& request);
  // Ends every queued request unsuccessfully, for `failure` (null: cancelled).
  void EndAllFailed(const char* failure);

  std::shared_ptr<sim::SimDevice> device_;
  VirtualRequest* head_ = nullptr;
  VirtualRequest* tail_ = nullptr;
  std::int64_t queuedBytes_ = 0;
  int sleepingWaiters_ = 0;
  VirtualRequest syncRequest_;
};

// Endpoints whose requests end as soon as they are made: control 0 and bulk OUT 0x02.
class VirtualImmediateEndpoint : public UsbEndpoint {
 public:
  std::unique_ptr<TransferRecord> NewTransferRecord() override;
  TransferContext BeginTransfer(std::uint8_t* buffer, int length, TransferRecord& record) override;
  bool WaitTransfer(TransferRecord&, int) override { return true; }
  bool FinishTransfer(std::uint8_t* buffer, int& length, TransferRecord& record, TransferContext context) override;
  void SetTransferSize(int) override {}
  void Abort() override {}

 protected:
  VirtualImmediateEndpoint(std::uint8_t address, int maxPacketSize, std::shared_ptr<sim::SimDevice> device)
      : UsbEndpoint(address, maxPacketSize), device_(std::move(device)) {}
  std::shared_ptr<sim::SimDevice> device_;
};

// Endpoint 0: the reference request; every other request stalls.
class VirtualControlEndpoint final : public VirtualImmediateEndpoint {
 public:
  explicit VirtualControlEndpoint(std::shared_ptr<sim::SimDevice> device);
  bool Transfer(std::uint8_t* buffer, int& length) override;
};

// Bulk OUT 0x02: command packets.
class VirtualCommandEndpoint final : public VirtualImmediateEndpoint {
 public:
  VirtualCommandEndpoint(std::shared_ptr<sim::SimDevice> device, VirtualStreamEndpoint& stream);
  bool Transfer(std::uint8_t* buffer, int& length) override;

 private:
  VirtualStreamEndpoint& stream_;
};

}  // namespace orvex::usb
