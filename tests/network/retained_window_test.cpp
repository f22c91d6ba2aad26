// The retained window keeps samples by time and by bytes, headers much longer, and shares the
// published buffers instead of copying them.
#include <gtest/gtest.h>

#include "retained_window.h"

namespace orvex::net {
namespace {

// Messages follow each other without gaps: with 1,000 sets each, message 89 starts at set 89,000.
// One channel at 4 bytes a sample makes 1,000 sets the 4,000 bytes that the tests add.
BlockHeader Header(std::uint64_t sequence, std::uint32_t sets) {
  BlockHeader header;
  header.streamId = 5;
  header.sequence = sequence;
  header.firstSet = static_cast<std::int64_t>(sequence * sets);
  header.count = sets;
  header.channelMask = 1;
  return header;
}

TEST(RetainedWindow, KeepsSamplesByTimeAndBytesAndHeadersLonger) {
  struct Case {
    const char* what;
    std::uint64_t retainSets;
    std::size_t maxBytes;
    std::size_t samplesKept;  // of 100 messages of 1,000 sets (4,000 bytes)
  };
  // The newest end is set 100,000, so 10,000 sets keep messages 90 to 99, and so do 40,000 bytes.
  // In the last case both limits are smaller than one message, yet message 99 must stay.
  const Case cases[] = {
      {"by time: 10,000 sets", 10'000, 1 << 30, 10},  // those starting within 10,000 sets of the newest end
      {"by bytes: 40,000 bytes", 1'000'000, 40'000, 10},
      {"at least the newest", 1, 1, 1},
  };
  for (const Case& c : cases) {
    RetainedWindow window(c.retainSets, c.maxBytes, 50);
    window.Restart(5);
    for (std::uint64_t sequence = 0; sequence < 100; ++sequence) {
      window.Add(Header(sequence, 1000), zmq::message_t(std::size_t{4000}));
    }
    EXPECT_EQ(window.SampleMessages(), c.samplesKept) << c.what;
    EXPECT_EQ(window.SampleBytes(), c.samplesKept * 4000) << c.what;
    EXPECT_EQ(window.Find(99).holding, RetainedWindow::Holding::kSamples) << c.what;
    // The edge is checked from both sides: with 10 kept, message 90 still has its samples, while
    // 89 has only its header, which must still tell its first set.
    EXPECT_EQ(window.Find(100 - c.samplesKept).holding, RetainedWindow::Holding::kSamples) << c.what;
    EXPECT_EQ(window.Find(99 - c.samplesKept).holding, RetainedWindow::Holding::kGone) << c.what;
    EXPECT_EQ(window.Find(99 - c.samplesKept).header.firstSet, static_cast<std::int64_t>((99 - c.samplesKept) * 1000));
    EXPECT_EQ(window.Find(50).holding, RetainedWindow::Holding::kGone) << c.what << ": headers of 50 messages kept";
    EXPECT_EQ(window.Find(49).holding, RetainedWindow::Holding::kUnknown) << c.what;
    EXPECT_EQ(window.Find(100).holding, RetainedWindow::Holding::kUnknown) << c.what;
  }
}

TEST(RetainedWindow, SharesThePublishedBufferAndForgetsAtANewStream) {
  RetainedWindow window(1'000'000, 1 << 20);
  window.Restart(5);
  zmq::message_t published(std::size_t{4000});
  static_cast<float*>(published.data())[0] = 1.5f;
  window.Add(Header(0, 1000), published);
  const RetainedWindow::Found found = window.Find(0);
  ASSERT_EQ(found.holding, RetainedWindow::Holding::kSamples);
  // Equal addresses show that the window holds the published buffer itself.
  EXPECT_EQ(found.samples->data(), published.data());
  window.Restart(6);
  // Unknown, not gone: a restart drops the headers along with the samples, so a sequence number of
  // the old stream finds nothing in the new one.
  EXPECT_EQ(window.Find(0).holding, RetainedWindow::Holding::kUnknown);
  EXPECT_EQ(window.SampleBytes(), 0u);
}

}  // namespace
}  // namespace orvex::net
