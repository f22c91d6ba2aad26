// What the library takes from the system it runs on, in one object: its threads, the memory of
// an index, the clocks a stream's stamps come from, and where it reports running out of memory.
// Each device is given the environment in force when it opens and keeps it (device.h); its
// stream starts its reader and takes its clocks through it. The system's is the default; the
// test seam (lib/testing/) puts one of its own in force, which refuses threads on demand or
// gives a stream a test's clocks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "stamp_clocks.h"

namespace orvex {

class Environment {
 public:
  virtual ~Environment() = default;

  // Starts `body` on a new thread held by `thread`, which holds none. False when the system
  // could not start it (no thread or memory left); no exception leaves, and `thread` holds none.
  virtual bool StartThread(std::thread& thread, std::function<void()> body) const noexcept;
  // `bytes` of zero-filled memory, which std::free gives back; null when there is none. Pages
  // never touched cost nothing (calloc).
  virtual void* AllocateZeroed(std::size_t bytes) const noexcept;
  // OpenDevice's report of an index whose memory could not be allocated: "ERROR: Memory is not
  // enough." on standard error.
  virtual void ReportOutOfMemory() const noexcept;
  // The clocks a stream started now measures its arrivals and gives its stamps on
  // (stamp_clocks.h): the system's CLOCK_MONOTONIC and CLOCK_REALTIME.
  virtual std::shared_ptr<const StampClocks> Clocks() const;
};

// The system's environment; lives as long as the process.
const Environment& SystemEnvironment();

// The environment the devices opened from now on are given: the system's, unless another was
// put in force (null puts the system's back). It must live as long as the process. Any thread.
const Environment& EnvironmentForNewDevices();
void SetEnvironmentForNewDevices(const Environment* environment);

}  // namespace orvex
