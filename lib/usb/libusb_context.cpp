#include "usb/libusb_context.h"

#include <libusb.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "immortal.h"

namespace orvex::usb {
namespace {

using Clock = LibusbContext::Clock;

// The longest single sleep in libusb: a waiter looks at its condition again at least this often,
// though every completion, cancellation and hand-over of the event lock wakes it earlier.
constexpr Clock::duration kLongestSleep = std::chrono::seconds(1);
// After libusb asked for the event lock, the sleep before trying again: the thread that asked
// may take a moment to get it, or may already be done.
constexpr Clock::duration kYieldedSleep = std::chrono::milliseconds(1);

timeval TimevalOf(Clock::duration wait) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::max(wait, Clock::duration::zero()));
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(micros.count() / 1'000'000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(micros.count() % 1'000'000);
  return tv;
}

// The process's context: started at the first need and never ended (libusb_exit), so that no
// call still running at exit finds it gone.
struct SharedContext {
  std::mutex startMutex;  // lock 7 of the lock table (device_table.h)
  std::shared_ptr<LibusbContext> context;  // guarded by startMutex
};

SharedContext& TheSharedContext() {
  static Immortal<SharedContext> shared;
  return shared.value;
}

// Contexts a parent process had started when it forked this one: kept, never ended (ending one
// would join the parent's threads and release what the parent still uses).
std::vector<std::shared_ptr<LibusbContext>>& InheritedContexts() {
  static Immortal<std::vector<std::shared_ptr<LibusbContext>>> inherited;
  return inherited.value;
}

}  // namespace

std::shared_ptr<LibusbContext> LibusbContext::Shared(int* startError) {
  SharedContext& shared = TheSharedContext();
  std::lock_guard<std::mutex> guard(shared.startMutex);
  if (shared.context == nullptr) {
    // No log level is set: libusb stays silent unless the user asks through LIBUSB_DEBUG.
    libusb_context* context = nullptr;
    if (const int started = libusb_init(&context); started != LIBUSB_SUCCESS) {
      if (startError != nullptr) *startError = started;
      return nullptr;
    }
    shared.context = std::make_shared<LibusbContext>(context);
  }
  return shared.context;
}

void LibusbContext::HoldForFork() { TheSharedContext().startMutex.lock(); }

void LibusbContext::ReleaseAfterFork(bool inChild) {
  SharedContext& shared = TheSharedContext();
  if (inChild && shared.context != nullptr) InheritedContexts().push_back(std::move(shared.context));
  shared.startMutex.unlock();
}

LibusbContext::~LibusbContext() { libusb_exit(context_); }

bool LibusbContext::HandleEventsUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    bool yielded = false;
    if (libusb_try_lock_events(context_) == 0) {
      // This thread handles the events: its own completions run here, without a hand-off.
      while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        // libusb wants the event lock for a moment (a device opens or closes): give it up and
        // wait as any other thread would.
        if (libusb_event_handling_ok(context_) == 0) {
          yielded = true;
          break;
        }
        timeval tv = TimevalOf(std::min(deadline - now, kLongestSleep));
        libusb_handle_events_locked(context_, &tv);
      }
      libusb_unlock_events(context_);
      if (!yielded) continue;
    }
    // Another thread handles the events. It wakes the waiters after each completion and when it
    // gives up the lock; the condition is looked at with the waiters' lock held, so no wake-up
    // between the look and the sleep is lost.
    libusb_lock_event_waiters(context_);
    if (!done() && (yielded || libusb_event_handler_active(context_) != 0)) {
      timeval tv = TimevalOf(std::min(deadline - Clock::now(), yielded ? kYieldedSleep : kLongestSleep));
      libusb_wait_for_event(context_, &tv);
    }
    libusb_unlock_event_waiters(context_);
  }
}

}  // namespace orvex::usb
