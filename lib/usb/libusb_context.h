// The process's one libusb context and the thread that handles its events.
//
// Event handling: one event thread per context, running while at least one device is open
// (EventLease). Completion callbacks run on it; they only record the outcome and notify a
// condition variable, so every waiting is done by the thread that asked for it, and an Abort
// from any thread wakes the waiter through the cancelled request's completion.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

struct libusb_context;

namespace orvex::usb {

class LibusbContext {
 public:
  // The shared context, or null when libusb cannot start (no usbfs): the bus then has no
  // devices. A failed start is tried again at the next call. Device objects keep the context
  // alive, so no order of static destruction at exit can free it under an open device.
  static std::shared_ptr<LibusbContext> Shared();

  explicit LibusbContext(libusb_context* context) : context_(context) {}
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* Get() const { return context_; }

  // Keeps the event thread running from its construction to its destruction.
  class EventLease {
   public:
    EventLease() = default;
    explicit EventLease(std::shared_ptr<LibusbContext> context);
    ~EventLease();
    EventLease(EventLease&& other) noexcept = default;
    EventLease& operator=(EventLease&& other) noexcept;
    EventLease(const EventLease&) = delete;
    EventLease& operator=(const EventLease&) = delete;

   private:
    void Release();
    std::shared_ptr<LibusbContext> context_;
  };

 private:
  void AddEventUser();
  void RemoveEventUser();
  void HandleEvents();

  libusb_context* context_;
  std::mutex usersMutex_;  // guards eventUsers_ and the start and stop of eventThread_
  int eventUsers_ = 0;
  std::atomic<bool> stopEvents_{false};
  std::thread eventThread_;
};

}  // namespace orvex::usb
