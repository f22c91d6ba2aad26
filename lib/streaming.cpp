// Starting and ending a run of an index's stream.
#include "streaming.h"

#include <bit>
#include <thread>

#include "commands.h"
#include "data_endpoint.h"
#include "orvex.h"
#include "reader_priority.h"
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
// nothing. The clear's result is not looked at. Returns the monotonic instant the clear was
// answered when the device samples on through it (set 0 was sampled by then), else 0.
std::int64_t StartWithAnEmptyFifo(Device& device) {
  if (!device.fifoMayHoldSamples && !DeviceHoldsSamples(*device.dataEp)) return 0;
  SendCommand(device, Opcode::kClearFifo, {kCommandArgument});
  DrainDataEndpoint(*device.dataEp);
  return device.deviceSampling ? device.environment.Clocks()->MonotonicNs() : 0;
}

// ClearDataFifo's work on the stream: the rings emptied, and with no reader running whatever the
// data endpoint still holds read and dropped. Ends every GetAi wait.
void EmptyStream(Device& device) {
  ReapEndedReader(device);
  if (!device.stream.HasReader()) DrainDataEndpoint(*device.dataEp);  // while a reader runs, the endpoint is its own
  device.stream.EmptyRings();
  device.stream.Rings().EndWaits();
}

}  // namespace

bool IsReading(const Device& device) { return device.stream.Reading(); }

void ReapEndedReader(Device& device) { device.stream.ReapEnded(); }

std::int32_t StartReader(Device& device) {
  if (IsReading(device)) {
    device.stream.End(kRestartGrace);
  } else {
    ReapEndedReader(device);
  }
  const std::int64_t clearedWhileSamplingNs = StartWithAnEmptyFifo(device);
  const int channels = std::popcount(static_cast<std::uint8_t>(device.channels.Mask()));
  device.packetsPerTransfer =
      PacketsPerTransfer(device.sampleRate, channels, device.dataEp->MaxPacketSize(), device.readLatencyMs);
  device.transferSize = device.dataEp->MaxPacketSize() * device.packetsPerTransfer;
  StreamRun run;
  run.dataEp = device.dataEp;
  run.channels = &device.channels;
  run.life = &device.life;
  run.sampleRate = device.sampleRate;
  run.transferSize = device.transferSize;
  // Real-time where the environment does not say no, and only for a stream that comes at the
  // device's pace: a reader that never waits would hold its core against every other thread.
  run.realTime = RealTimeWanted() && device.dataEp->Paced();
  // The reader may come later than the FIFO holds out: the stamp line then tells the sets it
  // dropped before the first arrival.
  run.clearedWhileSamplingNs = clearedWhileSamplingNs;
  if (!device.stream.Start(run)) {
    device.failure.Note("the system could not start the reader thread (no thread or memory left)");
    return ORVEX_ERR_THREAD;
  }
  return ORVEX_OK;
}

std::int32_t StopReader(Device& device) {
  ReapEndedReader(device);
  if (!IsReading(device)) return ORVEX_ERR_NOT_READING;
  device.life.StreamEnded();  // nothing more will come: a waiting GetAi answers now
  device.stream.End(kStopGrace);
  SendCommand(device, Opcode::kStopSampling, {kCommandArgument});
  std::this_thread::sleep_for(kStopSettle);
  ClearFifoAndRings(device);
  return ORVEX_OK;
}

std::int32_t ClearFifoAndRings(Device& device) {
  // A reader that runs is told first: the device's answer may come before the send returns.
  const bool readerRuns = device.stream.HasReader();
  if (readerRuns) device.stream.ExpectClearAnswer();
  const std::int32_t result = SendCommand(device, Opcode::kClearFifo, {kCommandArgument});
  if (readerRuns && result != ORVEX_OK) device.stream.ClearNotSent();
  EmptyStream(device);
  return result;
}

}  // namespace orvex
