// The exchange of sample sets between the decoder (on the reader thread) and GetAi (on any
// caller's thread), all of it under the record's freeLock:
//
// - The rings hold unread sets in [readPos, write position), free places after them. freeCount
//   counts the free places (the decoder's to write) and claimedSets the ones a GetAi is
//   copying; the rest are unread.
// - Before the decoder writes a transfer it makes sure the places it will write are free. When
//   the rings are full it moves readPos past the oldest unread sets instead (they are lost and
//   counted as overwritten), never over sets being copied: the places a GetAi copies are ones
//   the decoder cannot reach until the copy has ended. So every set handed out is whole and
//   from one instant, and blocks follow each other in time order.
// - GetAi claims its sets (readPos moves past them), copies them without the lock and then
//   gives the places back. Only one copy runs at a time per record; a second GetAi waits.
// - Events that end a wait (stop, clear, the end of the stream, close) wake every waiting
//   GetAi at once. While no more sets can come (no reader runs, or its device refuses every
//   request), a GetAi that the buffered sets cannot satisfy does not wait at all.
#pragma once

#include <cstdint>

#include "device_table.h"

namespace orvex {

// --- The decoder's side -------------------------------------------------------------------

// Makes the next `places` ring places from the write position on free for the decoder: when
// fewer are free, the oldest unread sets give way (counted in overwrittenSets); when those are
// being copied, it waits until the copy has ended.
void ReservePlaces(DeviceRecord& record, std::int32_t places);
// Publishes `sets` complete sets, written into reserved places, and wakes a GetAi that waits
// for that many.
void PublishSets(DeviceRecord& record, std::int64_t sets);

// --- The caller's side ----------------------------------------------------------------------

// Who asks: a caller of GetAi, or the index's own calibration (which owns the rings meanwhile).
enum class Taker { kCaller, kCalibration };

// GetAi's work: waits up to timeoutMs for `count` sets (compared unsigned; sets already there
// are taken whatever the time-out), copies them into data as GetAi lays them out (NaN for a
// channel a set does not carry) and gives their places back. Returns freeCount afterwards; -7
// when the sets did not come in time, when a stop, clear or the end of the stream ended the
// wait, or at once when they are not there and no more can come; -4 once the index is closing.
std::int32_t TakeSets(DeviceRecord& record, std::uint32_t count, std::uint8_t mask, float* data,
                      std::int32_t timeoutMs, Taker taker = Taker::kCaller);

// --- The control side (under the index's control lock) --------------------------------------

// Ends every wait in TakeSets at once (it answers -7, or -4 once closing).
void EndWaits(DeviceRecord& record);
// A reader starts, or its device takes requests again: more sets may come.
void StreamGoesOn(DeviceRecord& record);
// No more sets can come (the reader stops or has ended, or its device refuses every request):
// ends every wait, and a later TakeSets that the buffered sets cannot satisfy answers at once.
void StreamEnded(DeviceRecord& record);
// Marks the record closing and ends every wait (the waiters answer -4).
void MarkClosing(DeviceRecord& record);
// Drops every unread set (the decoder may be running) and zeroes the overwrite count.
void EmptyRings(DeviceRecord& record);
// With no reader running: empty rings with the read position at place 0, overwrite count 0.
void ResetRings(DeviceRecord& record);
// A calibration takes the rings for itself (true) or gives them back (false).
void OwnRingsForCalibration(DeviceRecord& record, bool owned);

}  // namespace orvex
