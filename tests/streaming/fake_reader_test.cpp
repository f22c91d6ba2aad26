// The reader against a data endpoint that ends its requests as scripted: refusals, failures,
// short transfers and a wait that runs out, none of which a device does on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "orvex.h"
#include "record_kernels.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

constexpr std::int32_t kIndex = 100;

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeReaderTest : public FakeIndexTest {
 protected:
  FakeReaderTest() : FakeIndexTest(kIndex) {}

  void Script(int request, Outcome outcome) {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    ledger_->script[request] = outcome;
  }
  static bool Reading() { return seam::StateOf(kIndex).reading; }

  // Once the reader is gone: every request it queued was collected, none was queued again while
  // outstanding, and no completion record went away with one outstanding.
  void ExpectEveryRequestCollected() {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    EXPECT_EQ(ledger_->finished, ledger_->accepted);
    EXPECT_EQ(ledger_->queuedWhileBusy, 0);
    EXPECT_EQ(ledger_->releasedWhileBusy, 0);
  }
};

TEST_F(FakeReaderTest, RequestRefusedWhilePrimingEndsTheReaderByItself) {
  Script(10, {Outcome::Kind::Refuse, 0});
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);
  ASSERT_TRUE(Eventually([&] { return !Reading(); }));
  EXPECT_EQ(StopRead(kIndex), ORVEX_ERR_NOT_READING);
  float sample = 0.0f;
  EXPECT_EQ(GetAi(kIndex, 1, 0x01, &sample, 20), ORVEX_ERR_TIMEOUT);
  {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    EXPECT_EQ(ledger_->begun, 11);
  }

  // A fresh start releases the reader that ended and primes all slots again.
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);
  {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    EXPECT_EQ(ledger_->finished, 10);  // the first reader collected what it had queued
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    return ledger_->accepted == 10 + kTransferSlots;
  }));
  EXPECT_TRUE(Reading());
  EXPECT_EQ(StopRead(kIndex), ORVEX_OK);
  ExpectEveryRequestCollected();
}

TEST_F(FakeReaderTest, FailedShortAndExpiredTransfersLeaveTheStreamGoing) {
  ASSERT_EQ(SetChanSel(kIndex, 0x80), ORVEX_OK);  // every record is a set
  Script(0, {Outcome::Kind::Deliver, 2048});
  Script(1, {Outcome::Kind::Fail, 0});
  Script(2, {Outcome::Kind::Deliver, 10});  // two records and two stray bytes
  Script(3, {Outcome::Kind::Expire, 0});
  Script(4, {Outcome::Kind::Deliver, 0});
  Script(5, {Outcome::Kind::Deliver, 2048});
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);

  std::vector<std::int32_t> expected;
  for (int i = 0; i < 512; ++i) expected.push_back(FakeCode(0, i));
  for (int i = 0; i < 2; ++i) expected.push_back(FakeCode(2, i));
  for (int i = 0; i < 512; ++i) expected.push_back(FakeCode(5, i));
  std::vector<float> samples(expected.size());
  ASSERT_EQ(GetAi(kIndex, static_cast<std::int32_t>(samples.size()), 0x80, samples.data(), 5000),
            kRingLength);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(samples[i], CodeToVolts(expected[i], {})) << "set " << i;
  }
  EXPECT_EQ(GetAi(kIndex, 1, 0x80, samples.data(), 20), ORVEX_ERR_TIMEOUT);

  EXPECT_EQ(StopRead(kIndex), ORVEX_OK);
  EXPECT_FALSE(seam::StateOf(kIndex).readerThread);
  ExpectEveryRequestCollected();
  std::lock_guard<std::mutex> lock(ledger_->mutex);
  EXPECT_EQ(ledger_->cancelledByFinish, 1);  // the request whose wait ran out
  EXPECT_EQ(ledger_->transferSizeHint, 2048);
  EXPECT_EQ(ledger_->beginLengths, std::set<int>{2048});
}

// An unplugged device ends every queued request and refuses every new one at once; once it has
// collected the ended ones (one pass over the slots) the reader must not race on: it pauses
// before each retry.
TEST_F(FakeReaderTest, RefusedRequestsDoNotSpinTheReader) {
  constexpr int kRefusals = 1000;
  for (int request = 0; request < kTransferSlots; ++request) Script(request, {Outcome::Kind::Fail, 0});
  for (int request = kTransferSlots; request < kTransferSlots + kRefusals; ++request) {
    Script(request, {Outcome::Kind::Refuse, 0});
  }
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(ledger_->mutex);
    EXPECT_LT(ledger_->begun - 2 * kTransferSlots, 100) << "refused requests were retried without a pause";
  }
  EXPECT_EQ(StopRead(kIndex), ORVEX_OK);
  ExpectEveryRequestCollected();
}

// Rings that overflowed count what they lost until the next StartRead, whose stream starts again
// at 0.
TEST_F(FakeReaderTest, StartReadResetsTheOverwriteCount) {
  ASSERT_EQ(SetChanSel(kIndex, 0x80), ORVEX_OK);  // every record is a set: 512 sets a transfer
  constexpr int kFilling = kRingLength / 512 + 10;
  constexpr std::int64_t kLost = 512LL * kFilling - kRingLength;
  for (int request = 0; request < kFilling; ++request) Script(request, {Outcome::Kind::Deliver, 2048});
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);
  ASSERT_TRUE(Eventually([&] { return GetAiOverwritten(kIndex) == kLost; }, std::chrono::seconds(60)))
      << GetAiOverwritten(kIndex);
  ASSERT_EQ(StartRead(kIndex), ORVEX_OK);  // the new requests stay pending: nothing comes
  EXPECT_EQ(GetAiOverwritten(kIndex), 0);
  EXPECT_EQ(StopRead(kIndex), ORVEX_OK);
  ExpectEveryRequestCollected();
}

}  // namespace
}  // namespace orvex::testing
