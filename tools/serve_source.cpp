/*
 * Runs one device's stream from start to end on the calling thread. Each turn reads a full block
 * into a fresh message, adds the losses and the clock state, and gives the message to the
 * publisher. While reads time out, the clock state alone goes out about once a second. A stop, an
 * ended stream and an exception all lead to the same EndStream call.
 */
#include "serve_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "block_place.h"
#include "channel_list.h"
#include "clock_watch.h"
#include "library_error.h"
#include "orvex.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long one read may wait, so that a stop is seen promptly.
constexpr std::int32_t kPollMs = 200;

// The steps of the system clock that the stamps of the stream took on (GetAiClockSteps), to
// publish with the next block.
std::uint64_t StampClockSteps(int index) {
  std::int64_t steps = 0;
  Check("GetAiClockSteps", GetAiClockSteps(index, &steps, nullptr, nullptr));
  return static_cast<std::uint64_t>(steps);
}

}  // namespace

std::uint32_t BlockSets(double rate) {
  // At 50,000 sets per second this gives 1,000. Slow rates still get one set: 10 per second gives
  // 0.2, rounds to 0 and is raised to 1, so a block then lasts 100 ms.
  return static_cast<std::uint32_t>(std::clamp(std::round(rate / 50.0), 1.0, 131072.0));
}

ServedEnd ServeDevice(const ServedDevice& device, net::SourcePublisher& publisher, const std::atomic<bool>& stop,
                      const std::function<std::string()>& stopText) {
  ServedEnd end;
  net::ClockWatch clock;
  try {
    Streaming streaming(device.index);
    Check("SetTrig", SetTrig(device.index, 0, 1, 1));
    net::Description description = device.description;
    description.clock = clock.Look();
    publisher.BeginStream(std::move(description));
    const std::uint32_t block = BlockSets(device.rate);
    const int mask = ChannelMask(device.channels);
    StampedBlock stamped;
    auto lastClock = Clock::now();
    while (!stop.load()) {
      zmq::message_t samples = publisher.NewSamples(block);
      const auto asked = Clock::now();
      const std::int32_t result = ReadStampedBlock(device.index, static_cast<std::int32_t>(block), mask,
                                                   static_cast<float*>(samples.data()), kPollMs, stamped);
      if (result == ORVEX_ERR_TIMEOUT) {
        // A wait the library ended early: the stream itself has ended (StopRead, unplugged).
        if (Clock::now() - asked < std::chrono::milliseconds(kPollMs / 4)) {
          end = {true, "the device stopped streaming (GetAiStamped: -7, " + ResultText(result) + ")"};
          break;
        }
        if (Clock::now() - lastClock >= std::chrono::seconds(1)) {
          publisher.PublishClock(clock.Look());
          lastClock = Clock::now();
        }
        continue;
      }
      Check("GetAiStamped", result);
      const net::ClockState state = clock.Look();
      net::BlockFacts facts;
      facts.firstSet = stamped.firstSet;
      facts.count = block;
      facts.timeNs = stamped.timeNs;
      // A negative count would become a huge one when made unsigned, so it is taken as 0.
      facts.deviceDropped = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stamped.deviceDropped));
      facts.overwritten = static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetAiOverwritten(device.index)));
      facts.transferErrors = static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetAiTransferErrors(device.index)));
      facts.clockSteps = StampClockSteps(device.index);
      // Moves the message away, so samples must not be used after this.
      publisher.PublishBlock(facts, std::move(samples), state);
      lastClock = Clock::now();
    }
    // A failure found in the loop keeps its own text.
    if (!end.failed) end.text = stopText();
  } catch (const std::exception& error) {
    end = {true, error.what()};
  }
  publisher.EndStream(end.text);
  return end;
}

}  // namespace orvex::tool
