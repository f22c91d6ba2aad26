// A server and receivers in one process on loopback, with a source that publishes counting
// blocks: every set arrives once and in order, a subscriber that fell behind is repaired from the
// window, what left the window is a loss of exact place, and refusals are told at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "net_error.h"
#include "receiver.h"
#include "stream_server.h"
#include "watchdog.h"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;
using orvex::testing::Watchdog;

// Must agree with the two channels in CountingDescription; both the filling and the checking of
// samples step through a block by it.
constexpr std::uint32_t kChannels = 2;

// Ranges, gains and offsets have one entry per channel, in the order of `channels`. At 100,000
// sets a second one set lasts 10,000 ns, the step PublishCounting uses for its block times.
Description CountingDescription(std::uint32_t blockSets) {
  Description d;
  d.host = "test";
  d.device = "counting source";
  d.libraryVersion = "test";
  d.channels = {0, 5};
  d.rangesVolts = {10.0, 10.0};
  d.requestedRate = d.sampleRate = 100000.0;
  d.calibration.gain = {1.0, 1.0};
  d.calibration.offset = {0.0, 0.0};
  d.blockSets = blockSets;
  d.setsPerSlice = SetsPerSlice(d.sampleRate);
  return d;
}

// Publishes `blocks` blocks of `sets` sets; each value is its set's number. The sets of block
// `lostBlock` are lost on the host (they never reach the server), and `dropped` sets are dropped by
// the device before the block after it.
void PublishCounting(SourcePublisher& publisher, int blocks, std::uint32_t sets, bool end = true, int lostBlock = -1,
                     std::uint64_t dropped = 0) {
  // A test may have begun a stream already, only to make the source known before a receiver
  // connects; the counting blocks belong to the one begun here.
  publisher.BeginStream(CountingDescription(sets));
  ClockState clock;
  std::uint64_t deviceDropped = 0;
  for (int b = 0; b < blocks; ++b) {
    // The skipped block still uses up its set numbers, so the next block starts one block further
    // on. That jump in firstSet is all the server gets to work out the host's loss from.
    if (b == lostBlock) continue;
    // A running total, not a count per block: with lostBlock 4 and dropped 123, blocks 0 to 3
    // carry 0 and block 5 and all after it carry 123.
    if (lostBlock >= 0 && b == lostBlock + 1) deviceDropped = dropped;
    zmq::message_t samples = publisher.NewSamples(sets);
    auto* values = static_cast<float*>(samples.data());
    const std::int64_t first = static_cast<std::int64_t>(b) * sets;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      // Samples lie channel after channel, not set by set. A float holds whole numbers exactly up
      // to 16,777,216; the longest run here ends at set 12,288,000, so the receiving side can
      // compare for equality.
      for (std::uint32_t i = 0; i < sets; ++i) values[c * sets + i] = static_cast<float>(first + i);
    }
    BlockFacts facts;
    facts.firstSet = first;
    facts.count = sets;
    facts.timeNs = 1'700'000'000'000'000'000 + first * 10'000;
    facts.deviceDropped = deviceDropped;
    clock.timeNs = facts.timeNs;
    publisher.PublishBlock(facts, std::move(samples), clock);
  }
  // With `end` false the stream stays open, so that the caller can end it later or go on using it.
  if (end) publisher.EndStream("done");
}

// Port 0 lets the system pick a free port, so tests can run side by side; ReceiverOf asks the
// server which one it got.
ServerOptions LoopbackServer() {
  ServerOptions options;
  options.port = 0;
  options.host = "test";
  options.serverText = "orvex test";
  return options;
}

// An empty source name leaves the choice to the receiver, which is enough with one source. The
// short repair wait keeps a test with unanswered repairs from dragging on.
ReceiverOptions ReceiverOf(const StreamServer& server, const std::string& source = "") {
  ReceiverOptions options;
  options.endpoint = Endpoint{"127.0.0.1", server.RequestPort(), source};
  options.repairWaitSeconds = 0.5;
  return options;
}

// Waits (10 s at most) until the server's figures say that its first source has `recorders`
// subscriptions to its blocks: a subscription reaches the server some time after the receiver
// connected, and what is published before that does not reach the receiver.
void AwaitRecorders(const StreamServer& server, int recorders) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The figures are a snapshot renewed from time to time, so they are polled rather than read
    // once.
    const ServerFigures figures = server.Figures();
    if (!figures.sources.empty() && figures.sources.front().recorders >= recorders) return;
    std::this_thread::sleep_for(10ms);
  }
  // Marks the test as failed but does not stop it: the caller carries on and may then report
  // losses that come from this.
  ADD_FAILURE() << "the server did not take " << recorders << " subscriptions within 10 s";
}

// What a receiver got of one stream until its end.
struct Got {
  // Blocks and losses are kept apart, each in order of arrival. valuesRight stays true when no
  // block came at all, so a test must also check that there were blocks.
  std::vector<BlockHeader> blocks;
  std::vector<OrderedItem> lost;
  bool ended = false;
  bool valuesRight = true;
};

// Drains the receiver until the stream's end or the limit, whichever comes first; on the limit it
// returns what it has with `ended` false, so callers check that before anything else.
Got ReceiveUntilEnd(Receiver& receiver, std::chrono::seconds limit = 20s) {
  Got got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!got.ended && std::chrono::steady_clock::now() < deadline) {
    std::optional<ReceivedItem> item = receiver.Next(100ms);
    if (!item || item->type != ReceivedItem::Type::kOrdered) continue;
    OrderedItem& ordered = item->ordered;
    switch (ordered.type) {
      case OrderedItem::Type::kBlock: {
        std::vector<float> copy;
        // `copy` lives as long as `values` is used, since the pointer may lead into it.
        const float* values = FrameFloats(ordered.samples, copy);
        const std::uint32_t count = ordered.header.count;
        for (std::uint32_t c = 0; c < kChannels; ++c) {
          // Only the first and last value of each channel are compared. For 1,000 sets from set
          // 5,000 these are 5,000 at index 0 and 5,999 at index 999, then the same at 1,000 and
          // 1,999 for the second channel; a wrong offset or channel layout shows at these places.
          if (values[c * count] != static_cast<float>(ordered.header.firstSet) ||
              values[c * count + count - 1] != static_cast<float>(ordered.header.firstSet + count - 1)) {
            got.valuesRight = false;
          }
        }
        got.blocks.push_back(ordered.header);
        break;
      }
      case OrderedItem::Type::kLost:
        got.lost.push_back(std::move(ordered));
        break;
      case OrderedItem::Type::kEnd:
        got.ended = true;
        break;
      // Nothing is kept per stream, so the change to a new one needs no action.
      case OrderedItem::Type::kNewStream:
        break;
    }
  }
  return got;
}

// Blocks and losses together cover the stream's sets once each, in order.
void ExpectWholeTimeline(const Got& got, std::int64_t endSet) {
  // Spans are half open: from the first set up to, but not including, the end set. Each one's end
  // must therefore equal the next one's start.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const BlockHeader& block : got.blocks) spans.emplace_back(block.firstSet, block.EndSet());
  for (const OrderedItem& lost : got.lost) {
    // A loss with a known header names its own sets; without one, only the bounds given by its
    // neighbours are there to use.
    spans.push_back(lost.headerKnown ? std::pair{lost.header.firstSet, lost.header.EndSet()}
                                     : std::pair{lost.fromSet, lost.toSet});
  }
  // Needed because the blocks and the losses were collected in two lists; only sorting brings a
  // loss between the blocks around it.
  std::sort(spans.begin(), spans.end());
  // Counting starts at the first span, not at set 0. With no spans at all it stays 0, and the last
  // check fails for any stream that had sets.
  std::int64_t at = spans.empty() ? 0 : spans.front().first;
  for (const auto& [from, to] : spans) {
    EXPECT_EQ(from, at) << "a hole or an overlap at set " << at;
    at = to;
  }
  EXPECT_EQ(at, endSet);
}

TEST(ServerReceiver, EveryBlockArrivesOnceInOrder) {
  Watchdog watchdog("EveryBlockArrivesOnceInOrder", 60s);
  StreamServer server(LoopbackServer());
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(1000));  // so that the source is known to hello
  Receiver receiver(ReceiverOf(server));
  EXPECT_EQ(receiver.Source(), "test/0");
  AwaitRecorders(server, 1);
  // Published from a second thread so that the receiver reads while the blocks are still coming.
  std::thread source([&] { PublishCounting(*publisher, 200, 1000); });
  Got got = ReceiveUntilEnd(receiver);
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that was not joined ends the whole process.
  source.join();
  ASSERT_TRUE(got.ended);
  ASSERT_FALSE(got.blocks.empty());
  EXPECT_TRUE(got.lost.empty());
  EXPECT_TRUE(got.valuesRight);
  // Neighbouring sequence numbers must differ by exactly one, which rules out repeats, gaps and
  // swaps in a single check.
  for (std::size_t i = 1; i < got.blocks.size(); ++i) EXPECT_EQ(got.blocks[i].sequence, got.blocks[i - 1].sequence + 1);
  EXPECT_EQ(got.blocks.back().EndSet(), 200'000);
  EXPECT_EQ(receiver.Figures().malformed, 0u);
  publisher.reset();
}

TEST(ServerReceiver, TheHostsAndTheDevicesLossesArriveWithTheBlocksAfterThem) {
  Watchdog watchdog("host and device losses", 30s);
  StreamServer server(LoopbackServer());
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(1000));
  Receiver receiver(ReceiverOf(server));
  AwaitRecorders(server, 1);
  // Block 4, sets 4,000 to 4,999, never reaches the server, and the device drops 123 sets before
  // block 5.
  PublishCounting(*publisher, 10, 1000, true, 4, 123);
  Got got = ReceiveUntilEnd(receiver);
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.blocks.size(), 9u);
  EXPECT_TRUE(got.lost.empty()) << "a host loss is no network loss";
  // Index 4 is block 5, as block 4 was not published. Its header alone tells the loss: the
  // previous end is 4,000, it starts at 5,000, and hostLost is the 1,000 between.
  const BlockHeader& after = got.blocks[4];
  EXPECT_EQ(after.firstSet, 5000);
  EXPECT_EQ(after.previousEnd, 4000);
  EXPECT_EQ(after.hostLost, 1000u);
  EXPECT_EQ(after.deviceDropped, 123u);
  EXPECT_EQ(got.blocks[3].hostLost, 0u);
  EXPECT_TRUE(got.valuesRight);
  publisher.reset();
}

// A receiver that stops reading while the source publishes far more than the queues hold.
Got StalledReceiver(std::size_t retainBytes, ReceiverFigures& figures) {
  ServerOptions options = LoopbackServer();
  options.retainBytes = retainBytes;
  // At 100,000 sets a second, 1,000 s are 100 million sets, far above the 12,288,000 published, so
  // retainBytes alone decides what stays.
  options.retainSeconds = 1000.0;  // the blocks come faster than the rate says: keep them by bytes
  StreamServer server(options);
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(8192));
  Receiver receiver(ReceiverOf(server));
  AwaitRecorders(server, 1);
  // Each block is 8,192 sets of 2 channels of 4 bytes, 65,536 bytes, so about 94 MiB go out before
  // this thread first calls Next.
  PublishCounting(*publisher, 1500, 8192, false);  // 1,500 x 64 KiB, unread
  std::this_thread::sleep_for(300ms);
  publisher->EndStream("done");
  Got got = ReceiveUntilEnd(receiver, 40s);
  figures = receiver.Figures();
  // Kept until the reading is over: the repairs are asked for while the receiver drains, and the
  // server must still have the stream's window to answer them.
  publisher.reset();
  return got;
}

TEST(ServerReceiver, ASubscriberThatFellBehindIsRepairedFromTheWindow) {
  Watchdog watchdog("repaired from the window", 90s);
  ReceiverFigures figures;
  Got got = StalledReceiver(kMaxRetainBytes, figures);
  ASSERT_TRUE(got.ended);
  EXPECT_TRUE(got.lost.empty()) << got.lost.size() << " losses; " << figures.repairRequests << " repair requests, "
                                << figures.repairedMessages << " repaired, " << figures.duplicates << " duplicates";
  // Guards the test itself: without a repair, the absence of losses would prove nothing about the
  // window.
  EXPECT_GT(figures.repairedMessages, 0u) << "the queues held everything: the test did not stall the subscriber";
  EXPECT_TRUE(got.valuesRight);
  ExpectWholeTimeline(got, 1500 * 8192);
}

TEST(ServerReceiver, WhatLeftTheWindowIsANetworkLossOfExactPlace) {
  Watchdog watchdog("left the window", 90s);
  ReceiverFigures figures;
  // 4 MiB at 64 KiB a block hold 64 of the 1,500 blocks, so most of what the subscriber did not
  // get can no longer be repaired.
  Got got = StalledReceiver(std::size_t{4} << 20, figures);  // 64 messages
  ASSERT_TRUE(got.ended);
  ASSERT_FALSE(got.lost.empty());
  // The window keeps headers longer than samples, so the server can still say exactly which sets
  // each lost block held.
  for (const OrderedItem& lost : got.lost) EXPECT_TRUE(lost.headerKnown);
  EXPECT_GT(figures.networkLostSets, 0u);
  ExpectWholeTimeline(got, 1500 * 8192);
}

class CurveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test runs at the same time out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() / ("orvex-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "allowed");
    serverKeys_ = *GenerateKeyPair();
    allowedKeys_ = *GenerateKeyPair();
    otherKeys_ = *GenerateKeyPair();
    WriteCertificates((folder_ / "allowed" / "alice").string(), allowedKeys_, false);
    // Leaves only the public half in the allow folder: that is all the server needs to recognise
    // the client.
    std::filesystem::remove(folder_ / "allowed" / "alice.key_secret");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  ServerOptions Options() const {
    ServerOptions options = LoopbackServer();
    options.serverKey = serverKeys_;
    options.allowFolder = (folder_ / "allowed").string();
    return options;
  }

  std::filesystem::path folder_;
  // otherKeys_ is a valid pair that is never written to the allow folder, so only the server's
  // list can turn it away.
  KeyPair serverKeys_, allowedKeys_, otherKeys_;
};

TEST_F(CurveServer, OnlyAnAllowedKeyGetsInAndARefusalIsToldAtOnce) {
  Watchdog watchdog("CURVE", 60s);
  std::vector<std::string> said;
  std::mutex saidMutex;
  ServerOptions options = Options();
  // Called by the server while the test runs, hence the mutex. `said` and its mutex are declared
  // before the server, so they outlive it and the callback never refers to something destroyed.
  options.say = [&](const std::string& line) {
    std::lock_guard lock(saidMutex);
    said.push_back(line);
  };
  StreamServer server(options);
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(1000));

  ReceiverOptions allowed = ReceiverOf(server);
  allowed.keys = ClientKeys{allowedKeys_, serverKeys_.publicKey};
  // The allowed client goes first and receives a whole stream, which shows that the refusals below
  // come from the keys and not from a server that lets nobody in.
  Receiver receiver(allowed);
  AwaitRecorders(server, 1);
  std::thread source([&] { PublishCounting(*publisher, 20, 1000); });
  Got got = ReceiveUntilEnd(receiver);
  source.join();
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.blocks.empty());

  struct Case {
    const char* what;
    std::optional<ClientKeys> keys;
    const char* told;
  };
  const Case cases[] = {
      {"a key not allowed", ClientKeys{otherKeys_, serverKeys_.publicKey}, "refused this client's key"},
      {"no key", std::nullopt, "asks for CURVE keys"},
  };
  for (const Case& c : cases) {
    ReceiverOptions refused = ReceiverOf(server);
    refused.keys = c.keys;
    const auto started = std::chrono::steady_clock::now();
    try {
      Receiver shouldFail(refused);
      ADD_FAILURE() << c.what << " was let in";
    } catch (const NetError& error) {
      EXPECT_NE(std::string(error.what()).find(c.told), std::string::npos) << c.what << ": " << error.what();
    }
    // The bound tells a refusal reported by the connection from one that is only guessed after
    // waiting in vain.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what << ": told at once, not after a time-out";
  }
  std::lock_guard lock(saidMutex);
  ASSERT_FALSE(said.empty());
  // The first line said is already the one about the refused key, so the allowed client before it
  // gave the server nothing to report.
  EXPECT_NE(said.front().find("is not in"), std::string::npos) << said.front();
  publisher.reset();
}

TEST(ServerReceiver, SubscribersBeyondTheLimitAreRefused) {
  Watchdog watchdog("max subscribers", 60s);
  ServerOptions options = LoopbackServer();
  options.maxSubscribers = 1;
  StreamServer server(options);
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(1000));
  Receiver first(ReceiverOf(server));
  // Gives the server time to count the first subscriber; otherwise the second could arrive while
  // the only place still looks free.
  std::this_thread::sleep_for(100ms);
  try {
    Receiver second(ReceiverOf(server));
    ADD_FAILURE() << "a second subscriber was let in";
  } catch (const NetError& error) {
    EXPECT_NE(std::string(error.what()).find("as many subscribers"), std::string::npos) << error.what();
  }
  publisher.reset();
}

// A server of our own making on raw sockets: hello answered with `hello`, then `published`
// messages on the blocks socket.
class FakeServer {
 public:
  // `helloFor(blocksPort)`: the hello answer's JSON.
  explicit FakeServer(const std::function<std::string(int)>& helloFor) {
    // Both sockets are bound before helloFor runs, because the hello answer has to name the port
    // that the system chose for the blocks. The thread starts last, when hello_ no longer changes.
    requests_.bind("tcp://127.0.0.1:*");
    blocks_.bind("tcp://127.0.0.1:*");
    hello_ = helloFor(BlockPort());
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    // The thread ends after its current round and is joined before any member goes, since it uses
    // the sockets and the queue until then.
    stop_ = true;
    thread_.join();
  }
  int RequestPort() { return Port(requests_); }
  int BlockPort() { return Port(blocks_); }
  // Only queues the frames; Run sends them in its next round, about 5 ms later at most when idle,
  // so the blocks socket is written to by one thread alone.
  void Publish(std::vector<std::string> frames) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(frames));
  }

 private:
  static int Port(zmq::socket_t& socket) {
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }
  void Run() {
    while (!stop_) {
      zmq::message_t identity, request;
      // Does not wait, so that the same loop also gets to the queued messages. A router socket
      // puts the sender's identity in front of the request.
      if (requests_.recv(identity, zmq::recv_flags::dontwait)) {
        (void)requests_.recv(request);
        if (request.to_string().find("hello") != std::string::npos) {
          // The identity goes first to address the answer; the client sees only the topic and the
          // JSON. Requests other than hello stay unanswered.
          requests_.send(identity, zmq::send_flags::sndmore);
          requests_.send(zmq::buffer(Topic(Kind::kHello)), zmq::send_flags::sndmore);
          requests_.send(zmq::buffer(hello_), zmq::send_flags::none);
        }
      }
      {
        std::lock_guard lock(mutex_);
        for (const std::vector<std::string>& frames : pending_) {
          for (std::size_t i = 0; i < frames.size(); ++i) {
            // Every frame but the last carries the more flag, so the frames arrive as one message,
            // even when it is a single frame.
            blocks_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
          }
        }
        pending_.clear();
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string hello_;
  // Declared before the sockets and so destroyed after them: closing a context waits until its
  // sockets are closed.
  zmq::context_t context_{1};
  zmq::socket_t requests_{context_, zmq::socket_type::router};
  zmq::socket_t blocks_{context_, zmq::socket_type::pub};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string HelloOf(int publishPort, const std::string& version = "1.0") {
  Hello hello;
  hello.wireVersion = version;
  hello.server = "fake";
  hello.host = "fake";
  hello.publishPort = publishPort;
  // The 9 and the channels 0 and 5 match the stream id and the mask 0x21, bits 0 and 5, of the
  // blocks that the hostile-message test sends.
  hello.sources.push_back(SourceSummary{"fake/0", 9, true, "fake", {0, 5}, 100000.0, 0, 1});
  return ToJson(hello);
}

TEST(ServerReceiver, AnotherMajorVersionIsRefusedInOneLine) {
  Watchdog watchdog("other major", 30s);
  FakeServer server([](int port) { return HelloOf(port, "2.3"); });
  ReceiverOptions options;
  options.endpoint = Endpoint{"127.0.0.1", server.RequestPort(), ""};
  try {
    Receiver receiver(options);
    ADD_FAILURE() << "another major version was taken";
  } catch (const NetError& error) {
    // Compared as a whole, so the endpoint, both versions and the wording are all fixed by this
    // test.
    EXPECT_EQ(std::string(error.what()), "tcp://127.0.0.1:" + std::to_string(server.RequestPort()) +
                                             " speaks the Orvex wire format 2.3; this program reads 1.x");
  }
}

TEST(ServerReceiver, HostileMessagesAreCountedAndDroppedWithoutHarm) {
  Watchdog watchdog("hostile messages", 30s);
  FakeServer server([](int port) { return HelloOf(port); });
  ReceiverOptions options;
  options.endpoint = Endpoint{"127.0.0.1", server.RequestPort(), ""};
  Receiver receiver(options);
  std::this_thread::sleep_for(200ms);  // the subscription reaches the fake server

  BlockHeader block;
  block.streamId = 9;
  block.count = 4;
  block.channelMask = 0x21;
  auto header = [](const BlockHeader& h) {
    const auto bytes = Encode(h);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string topic = Topic(Kind::kBlock, "fake/0");
  // 4 sets of 2 channels of 4 bytes give 32 bytes, the size the header promises; the damaged
  // messages below depart from this good pair.
  const std::string samples(block.SampleBytes(), '\0');
  BlockHeader huge = block;
  huge.count = kMaxBlockSets;
  // Each entry breaks one rule: frames left out, too few sample bytes for the sets claimed, a cut
  // header, bad or wrong JSON, a header of another kind. The last is a well-formed block marked as
  // a repair, which has no place on the blocks socket.
  const std::vector<std::vector<std::string>> hostile = {
      {topic, "random bytes"},
      {topic},
      {topic, header(block), samples.substr(1)},
      {topic, header(huge), samples},
      {topic, header(block).substr(0, 50), samples},
      {Topic(Kind::kDescription, "fake/0"), "{not json"},
      {Topic(Kind::kDescription, "fake/0"), "[]"},
      {Topic(Kind::kClock, "fake/0"), "OX"},
      {Topic(Kind::kEnd, "fake/0"), header(block)},
      {Topic(Kind::kViewer, "fake/0"), "x", "y"},
      {topic, header([&] { BlockHeader r = block; r.repair = true; return r; }()), samples},
  };
  for (const auto& frames : hostile) server.Publish(frames);
  // One publisher's messages arrive in order, so once this good block is taken, all the bad ones
  // before it have been dealt with and the count below is final.
  server.Publish({topic, header(block), samples});
  std::optional<OrderedItem> taken;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    std::optional<ReceivedItem> item = receiver.Next(100ms);
    if (item && item->type == ReceivedItem::Type::kOrdered) taken = std::move(item->ordered);
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->type, OrderedItem::Type::kBlock);
  EXPECT_EQ(taken->header.count, 4u);
  // 11 messages less the viewer one make 10.
  EXPECT_EQ(receiver.Figures().malformed, hostile.size() - 1) << "the viewer message is not subscribed to";

  // A message of another major version ends the stream with the one line.
  BlockHeader next = block;
  next.sequence = 1;
  std::string other = header(next);
  // Byte 2 of the encoded header is the major version. The minor is left as it was, which is why
  // the expected text ends in kWireMinor.
  other[2] = 2;
  server.Publish({topic, other, samples});
  try {
    // The error is thrown out of Next when the message is read; 100 tries of 100 ms give it up to
    // 10 s to arrive.
    for (int i = 0; i < 100; ++i) receiver.Next(100ms);
    ADD_FAILURE() << "another major version was taken";
  } catch (const NetError& error) {
    const std::string told = "wire format 2." + std::to_string(kWireMinor);
    EXPECT_NE(std::string(error.what()).find(told), std::string::npos) << error.what();
  }
}

TEST(ServerReceiver, HostileRequestsAreCountedAndTheServerGoesOn) {
  Watchdog watchdog("hostile requests", 30s);
  StreamServer server(LoopbackServer());
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  publisher->BeginStream(CountingDescription(1000));
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  // Unsent messages are dropped at closing; otherwise the context could wait for them at the end
  // of the test.
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect("tcp://127.0.0.1:" + std::to_string(server.RequestPort()));
  const std::vector<std::string> hostile = {"", "not json", "[]", R"({"request": "format the disk"})",
                                            R"({"request": "repair", "source": "test/0"})",
                                            std::string(3000, '{')};
  for (const std::string& request : hostile) dealer.send(zmq::buffer(request), zmq::send_flags::none);
  dealer.send(zmq::str_buffer("two"), zmq::send_flags::sndmore);
  dealer.send(zmq::str_buffer("frames"), zmq::send_flags::none);
  // Sent last because it costs the connection, and with it anything sent afterwards.
  dealer.send(zmq::buffer(std::string(8000, 'x')), zmq::send_flags::none);  // over the size limit: disconnected
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(server.Figures().badRequests, hostile.size());
  // A fresh receiver must still get its hello answer, which shows that the server outlived all of
  // the above.
  Receiver receiver(ReceiverOf(server));
  EXPECT_EQ(receiver.Source(), "test/0");
  publisher.reset();
}

TEST(ServerReceiver, RepairRequestsAreLimitedPerClient) {
  Watchdog watchdog("repair limits", 30s);
  StreamServer server(LoopbackServer());
  std::unique_ptr<SourcePublisher> publisher = server.AddSource("test/0");
  // Nobody subscribes yet: the blocks only fill the window, and the stream is left open so that
  // its id stays the one hello tells.
  PublishCounting(*publisher, 50, 1000, false);
  std::this_thread::sleep_for(200ms);
  Receiver probe(ReceiverOf(server));  // the stream id, from the hello answer
  const std::uint64_t streamId = probe.HelloAnswer().sources.front().streamId;
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect("tcp://127.0.0.1:" + std::to_string(server.RequestPort()));
  Request repair;
  repair.kind = RequestKind::kRepair;
  repair.source = "test/0";
  repair.streamId = streamId;
  repair.count = 1;
  for (int i = 0; i < 40; ++i) {
    // i stays below 50, so each request names a different block that was really published, and a
    // busy answer can come only from the limits.
    repair.firstSequence = static_cast<std::uint64_t>(i % 50);
    dealer.send(zmq::buffer(ToJson(repair)), zmq::send_flags::none);
  }
  int busy = 0, done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (busy + done < 40 && std::chrono::steady_clock::now() < deadline) {
    zmq::pollitem_t item{dealer.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, 100ms) <= 0) continue;
    std::vector<zmq::message_t> frames;
    for (bool more = true; more;) {
      zmq::message_t frame;
      (void)dealer.recv(frame);
      // The flag is read before the frame is moved away, as the moved-from message no longer holds
      // it.
      more = frame.more();
      frames.push_back(std::move(frame));
    }
    const std::string topic = frames[0].to_string();
    // The first letter of the topic tells the kind of answer: x for an error, r for a repair.
    if (topic[0] == 'x') {
      ErrorAnswer error;
      ASSERT_EQ(ParseError(frames[1].to_string_view(), error), Problem::kNone);
      EXPECT_EQ(error.error, "busy");
      EXPECT_TRUE(error.repair);
      ++busy;
    } else if (topic[0] == 'r') {
      ++done;
    }
  }
  // No request may go without an answer: over the limit a client is told busy, not ignored.
  EXPECT_EQ(busy + done, 40);
  EXPECT_GE(done, 4);
  // Were all 40 handled within one second, 20 would be busy; asking for 15 leaves room for a
  // slower run.
  EXPECT_GE(busy, 15) << "at most 20 a second, and 4 at a time";
  std::this_thread::sleep_for(300ms);  // the figures are a snapshot of a tenth of a second
  EXPECT_GE(server.Figures().busyAnswers, static_cast<std::uint64_t>(busy));
  publisher.reset();
}

}  // namespace
}  // namespace orvex::net
