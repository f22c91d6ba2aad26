// The virtual device's firmware over random command packets, interleaved with IN requests, the
// reference request and time that moves on: nothing the host sends may crash it, make it write
// past a request or answer outside its rules, and every packet is logged as it came.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/firmware_model.h"

namespace {

using orvex::sim::Clock;
using orvex::sim::ControlSetup;
using orvex::sim::FirmwareModel;
using orvex::sim::StreamRead;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_firmware_commands: %s\n", what);
  std::abort();
}

constexpr int kGuardBytes = 64;
constexpr std::uint8_t kGuard = 0xC3;

// A request of `length` bytes in a buffer with guard bytes behind it.
void Read(FirmwareModel& model, int length, std::int64_t queuedBytes, Clock::time_point now) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(length, 0) + kGuardBytes), kGuard);
  const StreamRead read = model.ReadStream(buffer.data(), length, now, queuedBytes);
  if (read.bytes < 0 || read.bytes > std::max(length, 0)) Fail("a read answered more bytes than asked");
  if (read.kind == StreamRead::Kind::NotReady && read.bytes != 0) Fail("a request not ready carried bytes");
  if (read.kind == StreamRead::Kind::ZeroLength && read.bytes != 0) Fail("a zero-length packet carried bytes");
  for (std::size_t at = static_cast<std::size_t>(std::max(length, 0)); at < buffer.size(); ++at) {
    if (buffer[at] != kGuard) Fail("a read wrote past its request");
  }
  const Clock::time_point ready = model.WhenReadable(length, now);
  if (ready != Clock::time_point::max() && ready < now) Fail("readable before now");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  FirmwareModel model(input.ConsumeIntegral<std::uint16_t>(), input.ConsumeIntegral<std::uint16_t>());
  model.SetPacing(input.ConsumeBool());
  model.SetCounting(input.ConsumeBool());
  Clock::time_point now = Clock::now();
  std::size_t logged = 0;
  while (input.remaining_bytes() > 0) {
    // Time moves on by up to a tenth of a second between steps.
    now += std::chrono::microseconds(input.ConsumeIntegralInRange<int>(0, 100'000));
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1: {  // a command: mostly a known opcode at its length, sometimes anything
        std::vector<std::uint8_t> packet = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 12));
        if (!packet.empty() && input.ConsumeBool()) packet[0] = static_cast<std::uint8_t>(1 + packet[0] % 10);
        model.ReceiveCommand(packet.data(), static_cast<int>(packet.size()), now);
        logged += 1 + packet.size();
        break;
      }
      case 2:
      case 3:
        Read(model, input.ConsumeIntegralInRange<int>(-4, 70'000), input.ConsumeIntegralInRange<std::int64_t>(-1, 1 << 20), now);
        break;
      case 4: {
        ControlSetup setup{input.ConsumeIntegral<std::uint8_t>(), input.ConsumeIntegral<std::uint8_t>(),
                           input.ConsumeIntegral<std::uint16_t>(), input.ConsumeIntegral<std::uint16_t>(),
                           input.ConsumeIntegral<std::uint16_t>()};
        if (input.ConsumeBool()) setup = ControlSetup{0xC0, 0xB2, 0x1800, 0, setup.length};
        const int capacity = input.ConsumeIntegralInRange<int>(-1, 64);
        std::vector<std::uint8_t> reply(static_cast<std::size_t>(std::max(capacity, 0) + kGuardBytes), kGuard);
        const int answered = model.ControlIn(setup, reply.data(), capacity);
        if (answered > std::max(capacity, 0) || answered > 12 || answered < -1) Fail("control answer out of bounds");
        for (std::size_t at = static_cast<std::size_t>(std::max(capacity, 0)); at < reply.size(); ++at) {
          if (reply[at] != kGuard) Fail("a control answer wrote past its buffer");
        }
        break;
      }
      default:
        model.Update(now);
        break;
    }
    const double rate = model.SampleRate();
    // A multiplier of 0 stops the clock (rate 0); nothing gives a negative or endless rate.
    if (!(rate >= 0.0) || !std::isfinite(rate)) Fail("the sample rate is negative or not finite");
    if (model.DroppedSets() < 0) Fail("negative dropped sets");
  }
  if (model.CommandLog().size() != logged) Fail("the command log lost or invented packets");
  return 0;
}
