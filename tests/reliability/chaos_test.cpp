// Several threads calling random exports on one index and on its neighbours for a few seconds:
// nothing may crash, hang, race (under ThreadSanitizer) or touch freed memory (under
// AddressSanitizer), and every call answers one of its own result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"
#include "watchdog.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = 4s;

// What one worker did that it was not allowed to answer.
struct Misanswer {
  std::string call;
  std::int32_t result;
};

// Generator and result buffer belong to the worker, so two workers on one index meet only inside
// the library. One instance must stay on one thread, since neither member is locked.
class Worker {
 public:
  // Room for 8 channels of 4000 samples: GetAi below is asked for at most 3999, so even mask 255
  // fits.
  Worker(std::int32_t index, std::uint32_t seed) : index_(index), random_(seed), data_(8 * 4000) {}

  // One random call; false with the call's name when its answer is not among the allowed ones.
  void Step(std::vector<Misanswer>& wrong) {
    const std::int32_t i = index_;
    // Records a wrong answer and carries on; the test reports the records after the threads have
    // joined.
    auto expect = [&](const char* call, std::int32_t result, std::set<std::int32_t> allowed) {
      if (allowed.count(result) == 0) wrong.push_back({call, result});
    };
    // Pick gives 0 to 13: 13 lands in default, and GetAi, holding two cases, comes up twice as
    // often as the others.
    switch (Pick(14)) {
      case 0: expect("OpenDevice", OpenDevice(i), {ORVEX_OK}); break;
      // Other workers may close the shared index between two calls, which is why the calls below
      // accept ORVEX_ERR_NOT_OPEN at any time.
      case 1: CloseDevice(i); break;
      case 2: expect("StartRead", StartRead(i), {ORVEX_OK, ORVEX_ERR_NOT_OPEN}); break;
      case 3: expect("StopRead", StopRead(i), {ORVEX_OK, ORVEX_ERR_NOT_OPEN, ORVEX_ERR_NOT_READING}); break;
      case 4:
      case 5: {
        const std::int32_t result =
            GetAi(i, Pick(4000), static_cast<std::int32_t>(Pick(256)), data_.data(), static_cast<std::int32_t>(Pick(60)));
        if (result < 0 && result != ORVEX_ERR_NOT_OPEN && result != ORVEX_ERR_TIMEOUT) wrong.push_back({"GetAi", result});
        // A result of zero or more is the number of free places in the ring, so it cannot exceed
        // the ring's length.
        if (result > kRingLength) wrong.push_back({"GetAi free places", result});
        break;
      }
      case 6: expect("SetTrig", SetTrig(i, 0, 1, Pick(2)), {ORVEX_OK, ORVEX_ERR_NOT_OPEN}); break;
      case 7: expect("SetChanSel", SetChanSel(i, static_cast<std::int32_t>(Pick(256))), {ORVEX_OK, ORVEX_ERR_NOT_OPEN}); break;
      case 8: {
        double achieved = 0.0;
        const double rates[] = {1000.0, 20'000.0, 50'000.0, 100'000.0, 400'000.0};
        expect("SetSampleRate", SetSampleRate(i, rates[Pick(5)], &achieved),
               {ORVEX_OK, ORVEX_ERR_NOT_OPEN, ORVEX_ERR_INVALID_ARGUMENT});  // -9 before a clock source
        break;
      }
      case 9:
        // Half the calls pass 255 for all channels, the rest a single channel from 0 to 7. Busy is
        // allowed because another worker may be calibrating the same index.
        expect("CalibrateAi", CalibrateAi(i, Pick(2) == 0 ? 255 : static_cast<std::int32_t>(Pick(8))),
               {ORVEX_OK, ORVEX_ERR_NOT_OPEN, ORVEX_ERR_TIMEOUT, ORVEX_ERR_CALIBRATION, ORVEX_ERR_BUSY});
        break;
      case 10: expect("ClearDataFifo", ClearDataFifo(i), {ORVEX_OK, ORVEX_ERR_NOT_OPEN}); break;
      case 11: {
        const float ranges[] = {10.0f, 1.0f, 0.1f, 5.0f};
        expect("SetOrvexAiRange", SetOrvexAiRange(i, 255, ranges[Pick(4)]),
               {ORVEX_OK, ORVEX_ERR_NOT_OPEN, ORVEX_ERR_INVALID_ARGUMENT});
        break;
      }
      case 12: {
        const std::int64_t overwritten = GetAiOverwritten(i);
        const std::int64_t errors = GetAiTransferErrors(i);
        if (overwritten < ORVEX_ERR_NOT_OPEN || errors < ORVEX_ERR_NOT_OPEN) wrong.push_back({"counters", -1});
        break;
      }
      default: expect("SetClockSource", SetClockSource(i, 1, 0), {ORVEX_OK, ORVEX_ERR_NOT_OPEN}); break;
    }
  }

 private:
  // Both bounds of the distribution are inclusive, hence the minus one: Pick(4) gives 0 to 3.
  // `choices` must be at least 1, as 0 would wrap to the largest unsigned value.
  std::uint32_t Pick(std::uint32_t choices) { return std::uniform_int_distribution<std::uint32_t>(0, choices - 1)(random_); }

  std::int32_t index_;
  std::mt19937 random_;
  std::vector<float> data_;
};

class Chaos : public SimDevices {
 protected:
  Chaos() : SimDevices(3) {}
};

TEST_F(Chaos, RandomCallsFromManyThreadsOnOneIndexAndItsNeighbours) {
  Watchdog watchdog("chaos", 240s);
  for (int device = 0; device < 3; ++device) ASSERT_EQ(SetSimPacing(device, device == 2 ? 0 : 1), ORVEX_OK);
  struct Crew {
    std::int32_t index;
    int workers;
  };
  const Crew crews[] = {{0, 6}, {1, 2}, {2, 2}};
  std::atomic<bool> stop{false};
  // One list per worker, 6 + 2 + 2 = 10, so a change to the crews must change this size too. Each
  // thread appends to its own list, which needs no lock.
  std::vector<std::vector<Misanswer>> wrong(10);
  std::vector<std::thread> threads;
  std::uint32_t seed = static_cast<std::uint32_t>(std::random_device{}());
  // The seed repeats each worker's sequence of choices, but not how the threads interleave.
  std::printf("chaos seed %u\n", seed);
  for (const Crew& crew : crews) {
    for (int w = 0; w < crew.workers; ++w) {
      const std::size_t slot = threads.size();
      // `crew`, `slot` and `s` are copied because the loops move on while the thread runs; `stop`
      // and `wrong` are shared by reference and outlive the joins.
      threads.emplace_back([&, crew, slot, s = seed + static_cast<std::uint32_t>(slot)] {
        Worker worker(crew.index, s);
        while (!stop.load()) worker.Step(wrong[slot]);
      });
    }
  }
  std::this_thread::sleep_for(kRunTime);
  stop.store(true);
  // Workers look at `stop` between steps, so a join may wait for a call still in progress. The
  // lists are read only after this.
  for (std::thread& thread : threads) thread.join();
  for (const auto& answers : wrong) {
    for (const Misanswer& answer : answers) ADD_FAILURE() << answer.call << " answered " << answer.result;
  }
  // With all workers joined, nothing can reopen an index, so the checks below see the final state.
  CloseAllIndexes();
  for (std::int32_t index = 0; index < 3; ++index) {
    EXPECT_FALSE(seam::StateOf(index).readerThread) << index;
    EXPECT_EQ(seam::StateOf(index).device, nullptr) << index;
  }
}

}  // namespace
}  // namespace orvex::testing
