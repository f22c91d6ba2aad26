// The process's one libusb context, and how a thread waits for its transfers on it.
//
// There is no event thread. A thread that waits for a request pumps libusb's events itself while
// no other thread does (libusb's pattern for threads that wait for their own transfers: the
// event lock, else the event waiters' lock and libusb_wait_for_event), so the completion callback
// usually runs on the very thread that waits for it and nothing is handed from thread to thread.
// While another thread holds the event lock, the waiter sleeps until that thread has completed a
// transfer or given up the lock, and then looks again. Completion callbacks only record the
// outcome. An Abort from any thread cancels the requests in the kernel, which wakes whichever
// thread is pumping; so a waiter always wakes at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

struct libusb_context;

namespace orvex::usb {

class LibusbContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The shared context, or null when libusb cannot start (no usbfs): the bus then has no
  // devices, and `startError` (when given) gets libusb_init's error. A failed start is tried
  // again at the next call. It lives as long as the process.
  static std::shared_ptr<LibusbContext> Shared(int* startError = nullptr);

  // Around a fork (see device_source.h): the start is held while the process forks; in the child
  // the shared context is given up, never ended, and the next call starts a new one.
  static void HoldForFork();
  static void ReleaseAfterFork(bool inChild);

  explicit LibusbContext(libusb_context* context) : context_(context) {}
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* Get() const { return context_; }

  // Handles libusb's events, or waits while another thread does, until `done` holds or the
  // deadline passes; true when `done` held. `done` runs under libusb's event lock or its event
  // waiters' lock but never inside a callback, so it may take the lock that the callbacks take.
  bool HandleEventsUntil(const std::function<bool()>& done, Clock::time_point deadline);

 private:
  libusb_context* context_;
};

}  // namespace orvex::usb
