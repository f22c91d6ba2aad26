// Records of the sample stream to volts in a stream's rings. The decoder takes plain values: a
// transfer's bytes, the channel settings read for it, its position in the stream, and the rings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "capacities.h"
#include "channel_settings.h"
#include "protocol.h"
#include "record_kernels.h"
#include "ring_exchange.h"

namespace orvex {

// Where the decoder stands in a stream (stream.h holds it): the ring place its current,
// incomplete sample set is written to, and the one-hot bit of the channel the next record starts
// its search from (1 at a set's start). Per stream, so that devices streaming at once never mix
// their records.
struct DecoderPosition {
  std::int32_t writePos = 0;
  std::uint8_t nextChannelBit = 1;
};

// Per channel, the samples whose code was at full scale (AtFullScale): written by the stream's
// reader alone, read by any thread.
using ClippedCounts = std::array<std::atomic<std::int64_t>, kChannels>;

// Decodes the first byteCount / 4 records of `transfer` (a transfer slot's buffer,
// kSlotBufferBytes long; a byte count beyond it is taken as the whole buffer) into `rings`: each
// record goes to the next channel of `settings.mask`, a complete sample set advances writePos
// and takes one free place, and every place written is marked with the channels its set
// carries. The places a transfer writes are made free first: when the rings are full, the oldest
// unread sets give way and are counted in `overwritten` (ring_exchange.h). Every record whose
// code is at full scale adds one to its channel's count in `clipped`, before the call returns.
// With no channel in the mask the records are dropped. Runs on the stream's reader thread only.
//
// Returns the sets the call completed, which the caller publishes (rings.PublishSets) once it has
// noted what it must before a GetAi can take them.
std::int64_t DecodeTransfer(const std::uint8_t* transfer, int byteCount, const TransferSettings& settings,
                            DecoderPosition& position, RingExchange& rings, std::atomic<std::int64_t>& overwritten,
                            ClippedCounts& clipped);

}  // namespace orvex
