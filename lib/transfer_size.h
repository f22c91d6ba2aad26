// How many bulk packets one request of the data stream asks for. Each request is sized to hold
// about 2 ms of the stream, so that the 256 queued requests carry the stream for a long time at
// high rates (about 300 ms at the USB 2.0 limit) and still complete within a few milliseconds at
// low ones.
#pragma once

#include <cstdint>

namespace orvex {

// Packets per transfer at open, and the fewest a stream is given.
inline constexpr std::int32_t kMinPacketsPerTransfer = 4;
// The most a stream is given: 128 packets of 512 bytes fill a transfer slot's 65,536 bytes.
inline constexpr std::int32_t kMaxPacketsPerTransfer = 128;

// The power of two from kMinPacketsPerTransfer to kMaxPacketsPerTransfer (and no more than the
// slot buffer holds in packets of `maxPacketSize` bytes) nearest, by ratio, to 2 ms of records
// of `channels` channels at `rate` sets per second. A rate that is not a positive number, or no
// channel, gives the fewest.
std::int32_t PacketsPerTransfer(double rate, int channels, int maxPacketSize);

}  // namespace orvex
