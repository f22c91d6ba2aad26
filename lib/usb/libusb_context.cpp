#include "usb/libusb_context.h"

#include <libusb.h>

namespace orvex::usb {

std::shared_ptr<LibusbContext> LibusbContext::Shared() {
  static std::mutex startMutex;
  static std::shared_ptr<LibusbContext> shared;
  std::lock_guard<std::mutex> guard(startMutex);
  if (shared == nullptr) {
    // No log level is set: libusb stays silent unless the user asks through LIBUSB_DEBUG.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    shared = std::make_shared<LibusbContext>(context);
  }
  return shared;
}

LibusbContext::~LibusbContext() { libusb_exit(context_); }

void LibusbContext::AddEventUser() {
  std::lock_guard<std::mutex> guard(usersMutex_);
  if (eventUsers_++ > 0) return;
  stopEvents_.store(false);
  eventThread_ = std::thread([this] { HandleEvents(); });
}

void LibusbContext::RemoveEventUser() {
  std::lock_guard<std::mutex> guard(usersMutex_);
  if (--eventUsers_ > 0) return;
  stopEvents_.store(true);
  // The interruption stays pending until the event thread has seen it, so it also ends a
  // thread that tested the flag just before this store and has not yet entered libusb.
  libusb_interrupt_event_handler(context_);
  eventThread_.join();
}

void LibusbContext::HandleEvents() {
  while (!stopEvents_.load()) libusb_handle_events(context_);
}

LibusbContext::EventLease::EventLease(std::shared_ptr<LibusbContext> context) : context_(std::move(context)) {
  if (context_ != nullptr) context_->AddEventUser();
}

LibusbContext::EventLease::~EventLease() { Release(); }

LibusbContext::EventLease& LibusbContext::EventLease::operator=(EventLease&& other) noexcept {
  if (this != &other) {
    Release();
    context_ = std::move(other.context_);
  }
  return *this;
}

void LibusbContext::EventLease::Release() {
  if (context_ != nullptr) context_->RemoveEventUser();
  context_.reset();
}

}  // namespace orvex::usb
