// Making and ending an index's stream.
#include "streaming.h"

#include <bit>
#include <thread>

#include "commands.h"
#include "data_endpoint.h"
#include "orvex.h"
#include "reader_priority.h"
#include "stamp_clocks.h"
#include "stream.h"
#include "transfer_size.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartGrace = 200ms;
constexpr auto kStopGrace = 100ms;
constexpr auto kStopSettle = 200ms;

// Before a new reader queues: a device that already holds samples (it sampled before the stream
// began: a trigger fired before StartRead, the stream restarted while it sampled on, or an
// earlier stream left sets in it) has its FIFO cleared, and the clear's answer is read off, so
// that the stream's first set is one sampled after it began. Whether it holds any, the packets
// sent since the last clear tell (a start trigger), and where they do not (the first open of a
// device another program left sampling), the data endpoint. A device that holds nothing is sent
// nothing. The clear's result is not looked at.
void StartWithAnEmptyFifo(DeviceSlot& slot) {
  if (!slot.record->fifoMayHoldSamples && !DeviceHoldsSamples(*slot.dataEp)) return;
  SendCommand(slot, Opcode::kClearFifo, {kCommandArgument});
  DrainDataEndpoint(*slot.dataEp);
}

}  // namespace

bool IsReading(const DeviceSlot& slot) { return slot.stream != nullptr && slot.stream->Reading(); }

void ReapEndedReader(DeviceSlot& slot) {
  if (slot.stream != nullptr) slot.stream->ReapEndedReader();
}

std::int32_t StartReader(DeviceSlot& slot) {
  if (IsReading(slot)) {
    slot.stream->EndReader(kRestartGrace);
  } else {
    ReapEndedReader(slot);
  }
  StartWithAnEmptyFifo(slot);
  DeviceRecord& record = *slot.record;
  const int channels = std::popcount(static_cast<std::uint8_t>(record.channelMask.load()));
  record.packetsPerTransfer =
      PacketsPerTransfer(record.sampleRate, channels, slot.dataEp->MaxPacketSize(), record.readLatencyMs);
  record.transferSize = slot.dataEp->MaxPacketSize() * record.packetsPerTransfer;
  record.rings.Reset();
  std::shared_ptr<Stream> stream = Stream::Make(slot.record, *slot.dataEp, ClocksForNewStreams());
  PublishStream(slot, stream);
  // Real-time where the environment does not say no, and only for a stream that comes at the
  // device's pace: a reader that never waits would hold its core against every other thread.
  const bool realTime = RealTimeWanted() && slot.dataEp->Paced();
  if (stream == nullptr || !stream->StartReader(record.transferSize, realTime)) {
    // No reader runs: the index is not reading, and a GetAi that waits for sets answers now.
    record.rings.StreamEnded();
    return ORVEX_ERR_THREAD;
  }
  return ORVEX_OK;
}

std::int32_t StopReader(DeviceSlot& slot) {
  ReapEndedReader(slot);
  if (!IsReading(slot)) return ORVEX_ERR_NOT_READING;
  slot.record->rings.StreamEnded();  // nothing more will come: a waiting GetAi answers now
  slot.stream->EndReader(kStopGrace);
  SendCommand(slot, Opcode::kStopSampling, {kCommandArgument});
  std::this_thread::sleep_for(kStopSettle);
  ClearFifoAndRings(slot);
  return ORVEX_OK;
}

void EmptyStream(DeviceSlot& slot) {
  ReapEndedReader(slot);
  const bool readerRuns = slot.stream != nullptr && slot.stream->HasReader();
  if (!readerRuns) DrainDataEndpoint(*slot.dataEp);  // while a reader runs, the data endpoint is its own
  if (slot.stream != nullptr) {
    slot.stream->EmptyRings();
  } else {
    slot.record->rings.Reset();
  }
  slot.record->rings.EndWaits();
}

}  // namespace orvex
