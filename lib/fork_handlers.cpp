// A process may fork while library calls run on its other threads. The fork waits for the device
// source and the virtual devices to be at rest (their locks are held only for moments, never
// while waiting for a device), and the child begins with a library of its own: no index is open
// in it, every lock is free, and the devices the parent holds stay the parent's (OpenDevice
// answers -3 for them). Nothing here waits for an index's calls or a reader. The locks are taken
// in the order of the lock table (device_table.h) and let go in reverse.
#include <pthread.h>

#include "device_table.h"
#include "usb/device_source.h"

namespace orvex {
namespace {

void BeforeFork() { usb::HoldSourceForFork(); }

void InParentAfterFork() { usb::ReleaseSourceAfterFork(false); }

void InChildAfterFork() {
  usb::ReleaseSourceAfterFork(true);
  AbandonInheritedIndexes();
}

[[maybe_unused]] const int forkHandlersRegistered =
    pthread_atfork(&BeforeFork, &InParentAfterFork, &InChildAfterFork);

}  // namespace
}  // namespace orvex
