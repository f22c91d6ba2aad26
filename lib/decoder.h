// Records of the sample stream to volts in the channel rings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "protocol.h"
#include "record_kernels.h"

namespace orvex {

struct DeviceRecord;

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
// kSlotBufferBytes long; a byte count beyond it is taken as the whole buffer) into the record's
// rings: each record goes to the next enabled channel, a complete sample set advances writePos
// and takes one free place, and every place written is marked with the channels its set carries.
// The places a transfer writes are made free first: when the rings are full, the oldest unread
// sets give way and are counted in `overwritten` (ring_exchange.h). Every record whose code is at
// full scale adds one to its channel's count in `clipped`. Runs on the stream's reader thread
// only.
//
// The channel mask and the channel scales are read once per call, so a change made while
// streaming applies from the next transfer. The sets completed by one call are published with
// one update of the free places, after all their values are stored, and a GetAi that waits for
// them is woken then; with Publish::kByCaller the caller makes that update instead
// (record.rings.PublishSets), once it has noted what it must before a GetAi can take them. With
// no channel enabled in the low 8 bits of the mask the records are dropped.
// Returns the sets the call completed.
enum class Publish { kNow, kByCaller };
std::int64_t DecodeTransfer(DeviceRecord& record, DecoderPosition& position, const std::uint8_t* transfer,
                            int byteCount, std::atomic<std::int64_t>& overwritten, ClippedCounts& clipped,
                            Publish publish = Publish::kNow);

}  // namespace orvex
