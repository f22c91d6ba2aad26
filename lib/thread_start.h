// How the library starts its threads, in one place, with the test seam that makes a start fail
// as the system does when it has no thread or memory left to give.
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace orvex {

// True when the next start is to fail as if the system had refused it (see FailThreadStarts).
bool ThreadStartRefusedForTest();

// Starts `body` on a new thread held by `thread`, which holds none. False when the system
// could not start it (no thread or memory left); no exception leaves, and `thread` holds none.
template <typename Body>
bool StartThread(std::thread& thread, Body&& body) noexcept {
  if (ThreadStartRefusedForTest()) return false;
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Test seam: after `after` more starts that go ahead, the next `count` fail (0 ends a plan
// still running).
void FailThreadStarts(int count, int after = 0);

}  // namespace orvex
