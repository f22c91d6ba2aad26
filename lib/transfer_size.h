// How many bulk packets one request of the data stream asks for. Each request is sized to hold
// about the read latency of the stream (SetReadLatency; 2 ms unless asked otherwise), so that the
// 256 queued requests carry the stream for a long time at high rates (about 300 ms at the USB 2.0
// limit at 2 ms) and a set still reaches GetAi within about that latency at low ones.
#pragma once

#include <cstdint>

namespace orvex {

// Packets per transfer at open, and the fewest a stream is given.
inline constexpr std::int32_t kMinPacketsPerTransfer = 4;
// The most a stream is given: 128 packets of 512 bytes fill a transfer slot's 65,536 bytes.
inline constexpr std::int32_t kMaxPacketsPerTransfer = 128;

// The read latency an index has at every open, and the range SetReadLatency takes.
inline constexpr std::int32_t kDefaultReadLatencyMs = 2;
inline constexpr std::int32_t kMinReadLatencyMs = 1;
inline constexpr std::int32_t kMaxReadLatencyMs = 100;

// The power of two from kMinPacketsPerTransfer to kMaxPacketsPerTransfer (and no more than the
// slot buffer holds in packets of `maxPacketSize` bytes) nearest, by ratio, to `latencyMs`
// milliseconds of records of `channels` channels at `rate` sets per second. A rate that is not a
// positive number, no channel, or a latency below 1 ms gives the fewest.
std::int32_t PacketsPerTransfer(double rate, int channels, int maxPacketSize, std::int32_t latencyMs);

}  // namespace orvex
