// The virtual backend: the transport over the firmware models of lib/sim.
//
// Requests on the data endpoint are served lazily, by the thread that looks at them: WaitTransfer
// (and FinishTransfer, and any command sent on 0x02) asks the model for the head requests in the
// order they were queued, at the current time, and sleeps on the device's condition variable
// until the model says the head can next be answered, the wait's time-out, or a change (command,
// simulation knob, Abort, unplug) wakes it. Like a host controller's interrupt moderation, a
// waiter on a paced stream sleeps up to 5 ms past its request's due time (never past the moment
// every queued request could be answered), so that one wake collects a batch of requests rather
// than one; completions stay in order and on time on average. No thread of its own runs, pacing
// costs no busy waiting, and the model learns how many bytes the host has queued, so records that
// would have flowed into waiting requests are never counted as FIFO overflow.
#pragma once

#include <memory>

#include "usb/transport.h"

namespace orvex::usb {

std::unique_ptr<UsbDevice> MakeVirtualDevice();

}  // namespace orvex::usb
