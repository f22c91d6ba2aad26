/*
 * Brings an index to a known state through the library's own calls, and reads back what tests
 * compare: command packets, expected volts and failure text. The setup helpers use ASSERT_EQ,
 * which on failure leaves just the helper it stands in, so the calling test goes on unless it
 * checks for a fatal failure.
 */
#include "sim_fixture.h"

#include <chrono>
#include <thread>

#include "record_kernels.h"
#include "testing/seam.h"

namespace orvex::testing {

void CloseAllIndexes() {
  for (std::int32_t index = 0; index < 128; ++index) CloseDevice(index);
}

std::vector<std::vector<std::uint8_t>> CommandPackets(int device) {
  std::vector<std::uint8_t> log(static_cast<std::size_t>(GetSimCommandLog(device, nullptr, 0)));
  GetSimCommandLog(device, log.data(), static_cast<std::int32_t>(log.size()));
  return PacketsOfLog(log);
}

// The bytes 2, 10, 11, 0, 1, 12 give the packets {10, 11}, {} and {12}. The log must end on a
// packet boundary, since a length is not checked against what remains.
std::vector<std::vector<std::uint8_t>> PacketsOfLog(const std::vector<std::uint8_t>& log) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t length = log[at];
    packets.emplace_back(log.begin() + static_cast<std::ptrdiff_t>(at + 1),
                         log.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1 + length;
  }
  return packets;
}

void SetInternalRate(std::int32_t index, double rate) {
  ASSERT_EQ(SetClockSource(index, 1, 0), ORVEX_OK);
  double achieved = 0.0;
  ASSERT_EQ(SetSampleRate(index, rate, &achieved), ORVEX_OK);
}

void OpenAtRate(std::int32_t index, double rate) {
  ASSERT_EQ(OpenDevice(index), ORVEX_OK);
  SetInternalRate(index, rate);
}

// Sampling is triggered last, once the device is configured and the reader started. With a rate of
// 0 the clock source is left alone too.
void StartCounting(std::int32_t index, std::int32_t mask, bool paced, double rate) {
  ASSERT_EQ(OpenDevice(index), ORVEX_OK);
  ASSERT_EQ(SetSimCounting(index, 1), ORVEX_OK);
  ASSERT_EQ(SetSimPacing(index, paced ? 1 : 0), ORVEX_OK);
  ASSERT_EQ(SetChanSel(index, mask), ORVEX_OK);
  if (rate > 0.0) SetInternalRate(index, rate);
  ASSERT_EQ(StartRead(index), ORVEX_OK);
  ASSERT_EQ(SetTrig(index, 0, 1, 1), ORVEX_OK);
}

// The count wraps at 2^23, so codes stay non-negative: set 8388607 is full scale, set 8388608 is 0
// again.
float CountingVolts(std::int64_t n) { return CodeToVolts(static_cast<std::int32_t>(n % 8388608), {}); }

std::string LastFailure(std::int32_t index) {
  const std::int32_t length = GetOrvexLastFailure(index, nullptr, 0);
  if (length <= 0) return {};
  // One byte more than the text for the terminator, cut off again below.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  GetOrvexLastFailure(index, text.data(), static_cast<std::int32_t>(text.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Polls every millisecond and does not report which condition ended the wait.
void AwaitSleepingGetAi(std::int32_t index) {
  using Clock = std::chrono::steady_clock;
  for (const auto until = Clock::now() + std::chrono::seconds(10); seam::StateOf(index).open && Clock::now() < until;) {
    if (seam::SleepingGetAiCalls(index) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orvex::testing
