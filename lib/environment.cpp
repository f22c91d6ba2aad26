/*
 * Implements the system's threads, memory, error output and clocks, and holds the pointer that
 * decides which environment new devices get, with null standing for the system's.
 */
#include "environment.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "immortal.h"

namespace orvex {
namespace {

std::atomic<const Environment*> environmentInForce{nullptr};

}  // namespace

bool Environment::StartThread(std::thread& thread, std::function<void()> body) const noexcept {
  try {
    // The assignment happens only once the new thread exists, so a throwing constructor leaves the
    // caller's thread object as it was.
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void* Environment::AllocateZeroed(std::size_t bytes) const noexcept { return std::calloc(1, bytes); }

void Environment::ReportOutOfMemory() const noexcept { std::fputs("ERROR: Memory is not enough.\n", stderr); }

std::shared_ptr<const StampClocks> Environment::Clocks() const { return SystemStampClocks(); }

const Environment& SystemEnvironment() {
  static Immortal<Environment> system;
  return system.value;
}

const Environment& EnvironmentForNewDevices() {
  // Pairs with the release store below: whoever sees the pointer also sees the environment built
  // before it was set.
  const Environment* chosen = environmentInForce.load(std::memory_order_acquire);
  return chosen != nullptr ? *chosen : SystemEnvironment();
}

void SetEnvironmentForNewDevices(const Environment* environment) {
  environmentInForce.store(environment, std::memory_order_release);
}

}  // namespace orvex
