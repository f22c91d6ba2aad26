// Storage for the library's process-wide state: built on first use and never destroyed. A thread
// still inside a call while the process exits (or while static objects are destroyed) finds
// that state intact, and nothing runs at exit that such a call could race.
#pragma once

#include <new>

namespace orvex {

// Use as a function-local static: `static Immortal<State> state; return state.value;`.
template <typename T>
union Immortal {
  Immortal() : value() {}
  ~Immortal() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T value;
};

// Builds a fresh T where `object` lies, without destroying it: for a child process just forked,
// whose copies of the parent's locks, condition variables and thread handles describe threads
// that do not exist in the child (a lock may be held by one of them), so that they can be
// neither used nor destroyed.
template <typename T>
void RebuildWithoutDestroying(T& object) {
  ::new (static_cast<void*>(&object)) T();
}

}  // namespace orvex
