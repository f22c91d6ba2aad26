// Putting block messages back in order: what repair brings goes into its place, what is gone
// or never answered becomes a network loss of exact place after the repair wait, and nothing
// is handed out twice or lost unsaid.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "block_order.h"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStream = 0xAB;
constexpr std::uint32_t kSets = 100;

// Block message n of a stream of 100-set blocks; `hostGapBefore` sets lost on the host before it.
struct Stream {
  std::int64_t end = 0;
  std::uint64_t hostLost = 0;
  std::vector<BlockHeader> headers;

  BlockHeader Next(std::uint64_t hostGapBefore = 0) {
    BlockHeader header;
    header.streamId = kStream;
    header.sequence = headers.size();
    header.previousEnd = end;
    header.firstSet = end + static_cast<std::int64_t>(hostGapBefore);
    header.count = kSets;
    header.channelMask = 1;
    hostLost += hostGapBefore;
    header.hostLost = hostLost;
    end = header.EndSet();
    headers.push_back(header);
    return header;
  }
};

zmq::message_t Samples() { return zmq::message_t(kSets * 4); }

BlockHeader Repaired(BlockHeader header, bool gone = false) {
  header.repair = true;
  header.gone = gone;
  return header;
}

std::vector<OrderedItem> PopAll(BlockOrder& order, SteadyTime now) {
  std::vector<OrderedItem> items;
  while (std::optional<OrderedItem> item = order.Pop(now)) items.push_back(std::move(*item));
  return items;
}

TEST(BlockOrder, BlocksInOrderPassStraightThrough) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  const SteadyTime t0{};
  stream.Next();
  stream.Next(50);  // a host loss is not the order's business: it passes through
  for (const BlockHeader& header : stream.headers) order.Block(header, Samples(), t0);
  std::vector<OrderedItem> items = PopAll(order, t0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].header.firstSet, 150);
  EXPECT_TRUE(order.Asks(t0).empty());
}

TEST(BlockOrder, AMissingMessageIsAskedForAndRepairedIntoItsPlace) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  for (int i = 0; i < 5; ++i) stream.Next();
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  order.Block(stream.headers[3], Samples(), t0);  // 1 and 2 missed
  order.Block(stream.headers[4], Samples(), t0);
  EXPECT_EQ(PopAll(order, t0).size(), 1u);  // 3 and 4 wait
  std::vector<RepairAsk> asks = order.Asks(t0);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].firstSequence, 1u);
  EXPECT_EQ(asks[0].count, 2u);
  EXPECT_TRUE(order.Asks(t0 + 100ms).empty()) << "asked once, again only at half the wait";
  EXPECT_EQ(order.Asks(t0 + 1s).size(), 1u);

  order.Block(Repaired(stream.headers[2]), Samples(), t0 + 10ms);
  EXPECT_TRUE(PopAll(order, t0 + 10ms).empty());
  order.Block(Repaired(stream.headers[1]), Samples(), t0 + 20ms);
  std::vector<OrderedItem> items = PopAll(order, t0 + 20ms);
  ASSERT_EQ(items.size(), 4u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].type, OrderedItem::Type::kBlock);
    EXPECT_EQ(items[i].header.sequence, i + 1);
  }
  EXPECT_EQ(order.Repaired(), 2u);
  order.Block(stream.headers[2], Samples(), t0 + 30ms);  // a late copy
  EXPECT_TRUE(PopAll(order, t0 + 30ms).empty());
  EXPECT_EQ(order.Duplicates(), 1u);
}

TEST(BlockOrder, WhatIsGoneOrUnansweredIsANetworkLossOfExactPlace) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  stream.Next();
  stream.Next(30);  // 1: lost on the network, 30 host sets before it
  stream.Next();    // 2: lost on the network, told gone
  stream.Next(20);  // 3: arrives, 20 host sets before it
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  order.Block(stream.headers[3], Samples(), t0);
  PopAll(order, t0);
  order.Gone(Repaired(stream.headers[2], true));
  EXPECT_TRUE(PopAll(order, t0 + 1900ms).empty()) << "1 is still waited for";
  std::vector<OrderedItem> items = PopAll(order, t0 + 2s);
  ASSERT_EQ(items.size(), 3u);
  // 1 never answered: its sets and the host loss before it, from where 0 ended to where 2 began.
  EXPECT_EQ(items[0].type, OrderedItem::Type::kLost);
  EXPECT_FALSE(items[0].headerKnown);
  EXPECT_EQ(items[0].fromSet, stream.headers[0].EndSet());
  EXPECT_EQ(items[0].toSet, stream.headers[2].firstSet);
  EXPECT_EQ(items[0].hostSets, 30u);
  EXPECT_EQ(items[0].messages, 1u);
  // 2 gone: exactly its own sets.
  EXPECT_EQ(items[1].type, OrderedItem::Type::kLost);
  EXPECT_TRUE(items[1].headerKnown);
  EXPECT_EQ(items[1].header.firstSet, stream.headers[2].firstSet);
  EXPECT_EQ(items[2].type, OrderedItem::Type::kBlock);
  EXPECT_EQ(items[2].header.sequence, 3u);
}

TEST(BlockOrder, ARepairStillArrivingIsWaitedFor) {
  // A long repair (a subscriber far behind, a slow link): its answers come for longer than the
  // repair wait, and what they bring is not given up meanwhile, nor asked for again.
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  for (int i = 0; i < 5; ++i) stream.Next();
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  order.Block(stream.headers[4], Samples(), t0);  // 1, 2 and 3 missed
  ASSERT_EQ(order.Asks(t0).size(), 1u);
  order.Block(Repaired(stream.headers[1]), Samples(), t0 + 1500ms);
  EXPECT_TRUE(order.Asks(t0 + 2400ms).empty()) << "the repair is under way: not asked again";
  EXPECT_EQ(PopAll(order, t0 + 2400ms).size(), 2u) << "0 and 1; 2 and 3 are still waited for";
  order.Block(Repaired(stream.headers[2]), Samples(), t0 + 2500ms);
  EXPECT_EQ(PopAll(order, t0 + 4400ms).size(), 1u);
  // 3 never comes: given up the repair wait after the last answer.
  std::vector<OrderedItem> items = PopAll(order, t0 + 4500ms);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type, OrderedItem::Type::kLost);
  EXPECT_EQ(items[0].fromSet, stream.headers[2].EndSet());
  EXPECT_EQ(items[1].header.sequence, 4u);
}

TEST(BlockOrder, UnknownAnswersAndAFullHoldGiveUpAtOnce) {
  Stream stream;
  for (int i = 0; i < 4; ++i) stream.Next();
  const SteadyTime t0{};
  {
    BlockOrder order(2s, 1 << 20);
    order.Block(stream.headers[0], Samples(), t0);
    order.Block(stream.headers[2], Samples(), t0);
    order.Unknown(kStream, 1, 1);
    std::vector<OrderedItem> items = PopAll(order, t0);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].type, OrderedItem::Type::kLost);
  }
  {
    BlockOrder order(2s, 2 * kSets * 4 - 1);  // room for less than two held blocks
    order.Block(stream.headers[0], Samples(), t0);
    order.Block(stream.headers[2], Samples(), t0);
    EXPECT_EQ(PopAll(order, t0).size(), 1u);
    order.Block(stream.headers[3], Samples(), t0);
    EXPECT_EQ(PopAll(order, t0).size(), 3u) << "over the limit: the missing one is given up";
  }
}

TEST(BlockOrder, BusyIsAskedAgainAfterItsDelay) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  for (int i = 0; i < 3; ++i) stream.Next();
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  order.Block(stream.headers[2], Samples(), t0);
  ASSERT_EQ(order.Asks(t0).size(), 1u);
  order.Busy(kStream, 1, 1, 250ms, t0);
  EXPECT_TRUE(order.Asks(t0 + 200ms).empty());
  EXPECT_EQ(order.Asks(t0 + 250ms).size(), 1u);
}

TEST(BlockOrder, TheEndOfAStreamClosesItsMissingTail) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  for (int i = 0; i < 3; ++i) stream.Next();
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  order.End(EndHeader{kStream, 3, stream.end, 0, 0}, "stopped by SIGTERM", t0);
  ASSERT_EQ(order.Asks(t0).size(), 1u);  // 1 and 2 asked for
  order.Block(Repaired(stream.headers[1]), Samples(), t0);
  std::vector<OrderedItem> items = PopAll(order, t0 + 2s);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].type, OrderedItem::Type::kLost);
  EXPECT_EQ(items[2].fromSet, stream.headers[2].firstSet);
  EXPECT_EQ(items[2].toSet, stream.end);
  EXPECT_EQ(items[3].type, OrderedItem::Type::kEnd);
  EXPECT_EQ(items[3].reason, "stopped by SIGTERM");
}

TEST(BlockOrder, AnotherStreamIdStartsANewStreamFromItsFirstMessage) {
  BlockOrder order(2s, 1 << 20);
  Stream old;
  for (int i = 0; i < 3; ++i) old.Next();
  const SteadyTime t0{};
  order.Block(old.headers[0], Samples(), t0);
  order.Block(old.headers[2], Samples(), t0);  // 1 missing when the server restarts
  Stream fresh;
  for (int i = 0; i < 3; ++i) fresh.Next();
  for (BlockHeader& header : fresh.headers) header.streamId = kStream + 1;
  order.Block(fresh.headers[2], Samples(), t0 + 10ms);  // joined late: 0 and 1 to be repaired
  std::vector<OrderedItem> items = PopAll(order, t0 + 10ms);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].type, OrderedItem::Type::kLost);
  EXPECT_EQ(items[2].header.sequence, 2u);
  EXPECT_EQ(items[3].type, OrderedItem::Type::kNewStream);
  std::vector<RepairAsk> asks = order.Asks(t0 + 10ms);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].streamId, kStream + 1);
  EXPECT_EQ(asks[0].firstSequence, 0u);
  EXPECT_EQ(asks[0].count, 2u);
}

TEST(BlockOrder, HostileSequenceJumpsStayBounded) {
  BlockOrder order(2s, 1 << 20);
  Stream stream;
  stream.Next();
  const SteadyTime t0{};
  order.Block(stream.headers[0], Samples(), t0);
  BlockHeader far = stream.Next();
  far.sequence = std::uint64_t{1} << 39;
  order.Block(far, Samples(), t0);
  std::size_t asked = 0;
  for (const RepairAsk& ask : order.Asks(t0)) asked += ask.count;
  EXPECT_LE(asked, kRetainedHeaders);
  std::vector<OrderedItem> items = PopAll(order, t0 + 3s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].type, OrderedItem::Type::kLost);
  EXPECT_EQ(items[1].messages, far.sequence - 1);
}

}  // namespace
}  // namespace orvex::net
