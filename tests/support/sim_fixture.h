// A fresh set of virtual devices for every test, and every index closed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace orvex::testing {

// Closes every index, so that the device source may change.
void CloseAllIndexes();

// A command log (one length byte, then the packet's bytes, oldest first) as its packets.
std::vector<std::vector<std::uint8_t>> PacketsOfLog(const std::vector<std::uint8_t>& log);
// The command packets a virtual device has received, each as its bytes, oldest first.
std::vector<std::vector<std::uint8_t>> CommandPackets(int device);

// The internal reference clock and `rate` samples per second per channel on an open index.
void SetInternalRate(std::int32_t index, double rate);
// Opens `index` (its virtual device of the same number) at `rate` on the internal clock.
void OpenAtRate(std::int32_t index, double rate);

// Opens `index` (the virtual device of the same number) in counting mode, enables `mask`, starts
// the reader and then sampling. A rate of 0 keeps the power-on rate.
void StartCounting(std::int32_t index, std::int32_t mask, bool paced, double rate = 0.0);
// The volts of set `n` of a counting device on any channel at the open defaults (10 V range,
// gain 1, offset 0).
float CountingVolts(std::int64_t n);

// GetOrvexLastFailure's text for `index` ("" for none).
std::string LastFailure(std::int32_t index);

// Returns once a GetAi on another thread sleeps in its wait on `index` (a busy machine may take
// its time to get there), or after ten seconds, or at once when the index is not open.
void AwaitSleepingGetAi(std::int32_t index);

class SimDevices : public ::testing::Test {
 protected:
  explicit SimDevices(int count = 1) : count_(count) {}
  void SetUp() override {
    CloseAllIndexes();
    ASSERT_EQ(UseSimulatedDevices(count_), ORVEX_OK);
  }
  void TearDown() override {
    CloseAllIndexes();
    UseSimulatedDevices(0);
  }

 private:
  int count_;
};

}  // namespace orvex::testing
