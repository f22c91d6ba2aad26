// The test seam: what the tests, the fuzz targets and the benchmarks may see of the library's
// inside, and do there, beyond the exports. It is built into them, not into the library.
//
// - Look at an index: whether it is open and reading, its settings, its rings and its stream.
// - Set up what the exports cannot: a channel scale of any value, rings holding given sets, a
//   played reader that feeds bytes to an index's decoder with no reader thread, or a decoder
//   with rings of its own and no device at all.
// - Make the system fail on demand: thread starts refused, the out-of-memory report replaced.
//
// Everything else stays behind it: no test reaches into the device table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capacities.h"
#include "decoder.h"
#include "protocol.h"
#include "record_kernels.h"
#include "stamp_clocks.h"
#include "usb/transport.h"

namespace orvex {
struct DeviceRecord;
class Stream;
}  // namespace orvex

namespace orvex::seam {

// --- An index ---------------------------------------------------------------------------------

struct IndexState {
  bool open = false;
  // The index's record, as an identity: the same value for the same allocation; null for none.
  const void* record = nullptr;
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

// --- Its rings and its stream -------------------------------------------------------------------

struct RingState {
  std::int32_t readPos = 0;
  std::int32_t freeCount = 0;
  std::int32_t unread = 0;
  int sleepingCalls = 0;  // GetAi calls asleep in their wait
};
// The rings of an open index (all zero for one that is not open).
RingState RingsOf(std::int32_t index);

// Where the decoder of the index's stream stands; none before the first StartRead (or played
// reader) of the index's record. Exact while its reader decodes nothing (its device sends none).
std::optional<DecoderPosition> DecoderPositionOf(std::int32_t index);
// The transfer slot the stream's decoder takes next; none as DecoderPositionOf, and only while no
// reader thread runs.
std::optional<int> SlotInHandOf(std::int32_t index);

// Makes the rings of an open index with no reader running hold `unread` sets from place
// `readPos` on (readPos 0 to kRingLength - 1, unread 0 to kRingLength), every value of every
// channel at those places given by `value(channel, place)` (left as it is without one), every set
// carrying the channels `carried`.
void ArrangeRings(std::int32_t index, std::int32_t readPos, std::int32_t unread,
                  const std::function<float(int channel, std::int32_t place)>& value, std::uint8_t carried = 0xFF);
// Marks `count` places from `from` on (wrapping) as carrying the channels `carried`.
void MarkCarried(std::int32_t index, std::int32_t from, std::int32_t count, std::uint8_t carried);

// The test plays the reader of an open index while no reader thread runs: the index gets a
// stream if it has none, and while this object lives more sets may come (a GetAi waits for them
// as for a running reader's); afterwards none can. Feed hands the decoder one completed
// transfer's bytes, as the reader does. One at a time per index, on one thread.
class PlayedReader {
 public:
  explicit PlayedReader(std::int32_t index);
  ~PlayedReader();
  PlayedReader(const PlayedReader&) = delete;
  PlayedReader& operator=(const PlayedReader&) = delete;

  // Decodes byteCount bytes (at most kSlotBufferBytes are kept) as the next slot's transfer.
  void Feed(const std::uint8_t* bytes, int byteCount);

 private:
  std::shared_ptr<DeviceRecord> record_;
  std::shared_ptr<Stream> stream_;
};

// --- A decoder of its own -------------------------------------------------------------------------

// A device record with no device, and a decoder position and overwrite count over its rings:
// for the decoder's tests, its fuzz target and its benchmark. The rings start empty with every
// scale at range 10, gain 1, offset 0 and no channel enabled.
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

  DecoderPosition& Position() { return position_; }
  std::int64_t Overwritten() const;
  void SetOverwritten(std::int64_t sets);
  // Channel k's samples at full scale decoded so far; ResetClipped sets every count to 0.
  std::int64_t Clipped(int channel) const;
  void ResetClipped();

  // Channel k's ring and each place's carried channels.
  float* Ring(int channel);
  const std::uint8_t* CarriedChannels();
  // The rings' positions, and their arrangement: `unread` sets from readPos on (no values move).
  RingState Rings();
  void ArrangeRings(std::int32_t readPos, std::int32_t unread);

 private:
  std::unique_ptr<DeviceRecord> record_;
  DecoderPosition position_;
  std::atomic<std::int64_t> overwritten_{0};
  ClippedCounts clipped_{};
};

// --- Faults on demand -------------------------------------------------------------------------------

// After `after` more thread starts that go ahead, the next `count` fail as when the system has
// no thread or memory left to give (0 ends a plan still running).
void FailThreadStarts(int count, int after = 0);

// The clocks the streams started from now on measure their arrivals and give their stamps on
// (stamp_clocks.h): a test's, whose real-time clock it can step; null gives the system's back.
void UseStampClocks(std::shared_ptr<const StampClocks> clocks);

// Replaces OpenDevice's out-of-memory report (null: the default, a line on standard error).
void SetOutOfMemoryHandler(void (*handler)());

// The control endpoint (endpoint 0) of an open index's device, or null: for tests of a backend
// that send their own control requests.
usb::UsbEndpoint* ControlEndpointOf(std::int32_t index);

}  // namespace orvex::seam
