// The test seam: what the tests, the fuzz targets and the benchmarks may see of the library's
// stateful core, and do there, beyond the exports. It is built into them, not into the library,
// and it works through the core's own interfaces: no class of the library keeps anything for it.
//
// - Look at an index: whether it is open, reading or calibrating, its settings, the GetAi calls
//   asleep on it.
// - Do what the exports cannot: a channel scale of any value, a command packet of any length,
//   rings holding given sets, a played reader (the index's stream reading a data endpoint that
//   ends its requests with the bytes a test hands it), or a decoder with rings of its own and no
//   device at all.
// - Make the system fail on demand: thread starts refused, the out-of-memory report replaced,
//   a test's clocks for the stamps. The seam's environment (the library's environment.h) is in
//   force from the start of every program the seam is built into.
//
// This header includes no header of the stateful core (the layer check holds it to that), so a
// test reaches the core only through these functions and the public headers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "capacities.h"
#include "protocol.h"
#include "record_kernels.h"
#include "stamp_clocks.h"
#include "usb/transport.h"

namespace orvex::seam {

// --- An index ---------------------------------------------------------------------------------

struct IndexState {
  bool open = false;
  // The index's device, as an identity: the same value for the same allocation; null for none.
  const void* device = nullptr;
  bool reading = false;       // its reader is to run
  bool readerThread = false;  // a reader thread exists (running, or ended by itself and not reaped)
  bool calibrating = false;   // a CalibrateAi runs on it
};
// Any index from 0 to 127 (outside it: all false). readerThread is exact while no call changes
// the index's state; the rest may be looked at any time (a calibration running included).
IndexState StateOf(std::int32_t index);
bool AnyIndexOpen();

// The settings of an open index as the exports stored them (defaults for one that is not open).
struct Settings {
  std::array<ChannelScale, kChannels> scales{};
  std::int32_t channelMask = 0;
  std::array<float, kReferenceCount> calReference{};
  std::uint64_t referenceClockHz = 0;
  double sampleRate = 0.0;
  std::int32_t packetsPerTransfer = 0;
};
Settings SettingsOf(std::int32_t index);
// A channel's range, gain and offset as they are then applied to every later record, whatever
// the values (the exports take only the ranges of the device, and calibration sets the rest).
void SetChannelScale(std::int32_t index, int channel, const ChannelScale& scale);

// One packet of `length` bytes sent on an open index's command endpoint as the library's commands
// send theirs, with the index's control lock held: false when it was not sent (the index is not
// open, the length is outside 1 to the longest packet the library sends, or the transfer failed).
bool SendCommandPacket(std::int32_t index, const std::uint8_t* packet, int length);

// --- Its rings and its stream -------------------------------------------------------------------

// The GetAi calls asleep in their wait on an open index (0 for one that is not open).
int SleepingGetAiCalls(std::int32_t index);

// Makes the rings of an open index with no reader decoding hold `unread` sets from place
// `readPos` on (readPos 0 to kRingLength - 1, unread 0 to kRingLength), every value of every
// channel at those places given by `value(channel, place)` (left as it is without one), every set
// carrying the channels `carried`. The read position moves there as GetAi calls move it, so the
// sets' numbers (GetAiStamped) move on by readPos.
void ArrangeRings(std::int32_t index, std::int32_t readPos, std::int32_t unread,
                  const std::function<float(int channel, std::int32_t place)>& value, std::uint8_t carried = 0xFF);
// Marks `count` places from `from` on (wrapping) as carrying the channels `carried`.
void MarkCarried(std::int32_t index, std::int32_t from, std::int32_t count, std::uint8_t carried);

// While this object lives, the open index's stream runs with a reader thread that reads a data
// endpoint of the seam's (not the device's), whose requests of kSlotBufferBytes end only with the
// bytes Feed hands in; the device itself is sent nothing. Afterwards the reader is ended (unless
// a StopRead or CloseDevice ended it first). One at a time per index, fed from one thread.
class PlayedReader {
 public:
  explicit PlayedReader(std::int32_t index);
  ~PlayedReader();
  PlayedReader(const PlayedReader&) = delete;
  PlayedReader& operator=(const PlayedReader&) = delete;

  // The reader's next request ends with these bytes (at most kSlotBufferBytes are kept): returns
  // once the reader has decoded them and published the sets they complete.
  void Feed(const std::uint8_t* bytes, int byteCount);

  class Run;

 private:
  std::unique_ptr<Run> run_;
};

// --- A decoder of its own -------------------------------------------------------------------------

// Where a decoder stands: the ring place of the set it writes and the one-hot bit of the
// channel its next record's search starts from (1 at a set's start).
struct DecoderPlace {
  std::int32_t writePos = 0;
  std::uint8_t nextChannelBit = 1;
};

// The stream's decoder on rings of its own, with no device and no reader: for the decoder's
// tests, its fuzz target and its benchmark. Decode does what the reader does with a completed
// transfer (the places made free, the records decoded, the sets published). The rings start
// empty with every scale at range 10, gain 1, offset 0 and no channel enabled.
class DecoderHarness {
 public:
  DecoderHarness();
  ~DecoderHarness();
  DecoderHarness(const DecoderHarness&) = delete;
  DecoderHarness& operator=(const DecoderHarness&) = delete;

  void SetChannelMask(std::int32_t mask);
  void SetScale(int channel, const ChannelScale& scale);

  // A transfer slot's buffer, kSlotBufferBytes long; Decode takes the records from it.
  std::uint8_t* Buffer(int slot);
  // Decodes the first byteCount / 4 records of slot `slot`'s buffer, as the reader does.
  void Decode(int slot, int byteCount);

  DecoderPlace& Position() { return position_; }
  std::int64_t Overwritten() const;
  void SetOverwritten(std::int64_t sets);
  // Channel k's samples at full scale decoded so far; ResetClipped sets every count to 0.
  std::int64_t Clipped(int channel) const;
  void ResetClipped();

  // Channel k's ring and each place's carried channels.
  float* Ring(int channel);
  const std::uint8_t* CarriedChannels();
  // How the rings stand: their free places, the unread sets, and the place the next take
  // would start at (the arranged read position moved on by the sets overwritten since).
  struct Fill {
    std::int32_t freeCount = 0;
    std::int32_t unread = 0;
    std::int32_t nextTakePlace = 0;
  };
  Fill Rings();
  // `unread` sets from place readPos on (no values move).
  void ArrangeRings(std::int32_t readPos, std::int32_t unread);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
  DecoderPlace position_;
};

// --- Faults on demand -------------------------------------------------------------------------------

// After `after` more thread starts that go ahead, the next `count` fail as when the system has
// no thread or memory left to give (0 ends a plan still running).
void FailThreadStarts(int count, int after = 0);

// The next thread start waits `milliseconds` before it goes ahead, as a host held up by other work
// would (a StartRead's reader then queues its first requests that much later).
void DelayNextThreadStart(int milliseconds);

// The clocks the streams started from now on measure their arrivals and give their stamps on
// (stamp_clocks.h): a test's, whose real-time clock it can step; null gives the system's back.
// The seam keeps every clock it is given for the rest of the process.
void UseStampClocks(std::shared_ptr<const StampClocks> clocks);

// Replaces OpenDevice's out-of-memory report (null: the default, a line on standard error).
void SetOutOfMemoryHandler(void (*handler)());

// The control endpoint (endpoint 0) of an open index's device, or null: for tests of a backend
// that send their own control requests.
usb::UsbEndpoint* ControlEndpointOf(std::int32_t index);

}  // namespace orvex::seam
