// The data endpoint while no reader runs: looking whether the device holds samples, and reading
// off what a FIFO clear leaves (its zero-length answer). Both wait only a short while, so that a
// device that sends nothing (not sampling, or its bus stalled) holds up no call for long; the
// request is cancelled and collected before they return.
#pragma once

#include "usb/transport.h"

namespace orvex {

// True when the device answers a request of one packet within a few milliseconds with samples:
// it sampled before anyone read (a trigger fired before the stream began, or an old stream's
// FIFO). A zero-length answer, or none, is false. What it read is dropped.
bool DeviceHoldsSamples(usb::UsbEndpoint& dataEp);

// Reads and drops one packet's worth of what the endpoint holds (the zero-length packet that
// answers a FIFO clear, or bytes of an older stream), waiting at most a tenth of a second.
void DrainDataEndpoint(usb::UsbEndpoint& dataEp);

}  // namespace orvex
