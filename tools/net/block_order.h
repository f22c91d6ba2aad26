// A recorder's side of repair: block messages arrive live (in order, but some missing), as
// repair answers (with their samples, or "gone" with their header alone) or are unknown to the
// server; this puts them back in sequence order and decides, after the repair wait, what was
// lost on the network. No sockets: the receiver feeds it and sends the repair requests it asks
// for.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "wire.h"

namespace orvex::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the order hands out, in stream order.
struct OrderedItem {
  enum class Type {
    kBlock,      // a block with its samples
    kLost,       // block messages lost on the network
    kEnd,        // the stream ended (the server said so)
    kNewStream,  // what follows is another stream of the source
  };
  Type type = Type::kBlock;
  BlockHeader header;       // kBlock; kLost of one message whose header the server still had
  zmq::message_t samples;   // kBlock
  bool headerKnown = false; // kLost: one message, its header in `header`
  // kLost without a header: the sets from fromSet to toSet (exclusive) held `messages` block
  // messages; `hostSets` of those sets were lost on the serving host, the rest on the network.
  std::int64_t fromSet = 0;
  std::int64_t toSet = 0;
  std::uint64_t hostSets = 0;
  std::uint64_t messages = 0;
  EndHeader end;            // kEnd
  std::string reason;       // kEnd
  std::uint64_t streamId = 0;  // kNewStream: the new stream
};

struct RepairAsk {
  std::uint64_t streamId = 0;
  std::uint64_t firstSequence = 0;
  std::uint32_t count = 0;
};

class BlockOrder {
 public:
  // `repairWait`: how long a missing message is waited for, from when it was found missing or
  // from the last repair answer with samples, whichever came later; `maxHeldBytes`: the samples held
  // back while waiting, at most (beyond, what is missing is given up at once).
  BlockOrder(std::chrono::steady_clock::duration repairWait, std::size_t maxHeldBytes);

  // A block message with samples, live or repaired. The first one taken starts the order.
  void Block(const BlockHeader& header, zmq::message_t samples, SteadyTime now);
  // A repair answer without samples: the message's header only.
  void Gone(const BlockHeader& header);
  // The server knows nothing of these sequences of the current stream.
  void Unknown(std::uint64_t streamId, std::uint64_t firstSequence, std::uint32_t count);
  // The server is busy: ask again for these after `retry`.
  void Busy(std::uint64_t streamId, std::uint64_t firstSequence, std::uint32_t count,
            std::chrono::steady_clock::duration retry, SteadyTime now);
  // The stream ended with `end.blockMessages` block messages.
  void End(const EndHeader& end, std::string reason, SteadyTime now);

  // The next item in order, when it is ready.
  std::optional<OrderedItem> Pop(SteadyTime now);
  // The repair requests to send now (each range at most kMaxRepairCount long).
  std::vector<RepairAsk> Asks(SteadyTime now);
  // When Pop or Asks may next have something without a new arrival.
  std::optional<SteadyTime> NextDeadline() const;

  bool Started() const { return streamId_.has_value(); }
  std::uint64_t StreamId() const { return streamId_.value_or(0); }
  std::size_t HeldBytes() const { return heldBytes_; }
  std::uint64_t Duplicates() const { return duplicates_; }
  std::uint64_t Repaired() const { return repaired_; }

 private:
  struct Held {
    enum class What { kBlock, kGone, kUnknown } what = What::kBlock;
    BlockHeader header;
    zmq::message_t samples;
    std::uint64_t unknownCount = 1;  // kUnknown: this many consecutive sequences
  };
  struct Missing {
    SteadyTime noticed;
    SteadyTime askAt;
    bool asked = false;
    bool askedAgain = false;
  };

  void Begin(std::uint64_t streamId, std::uint64_t firstSequence);
  void Notice(std::uint64_t upTo, SteadyTime now);  // sequences below upTo not held are missing
  void Take(std::uint64_t sequence, Held held);
  void DrainStream();  // the stream changed: hand out what is held, the rest is lost
  // Hands out what can be handed out; `force` gives up on everything missing.
  void Advance(SteadyTime now, bool force);
  bool IsHeld(std::uint64_t sequence) const;
  bool GiveUpOn(const Missing& missing, SteadyTime now) const;
  // When the wait for a missing message runs from: it was found missing, or the last repair
  // answer with samples came after that (a repair still arriving is waited for).
  SteadyTime WaitingSince(const Missing& missing) const { return std::max(missing.noticed, lastRepairAt_); }
  void CloseLostRun(std::int64_t toSet, std::uint64_t hostLostAtEnd);
  void HandOut(const BlockHeader& header);

  std::chrono::steady_clock::duration repairWait_;
  std::size_t maxHeldBytes_;
  std::optional<std::uint64_t> streamId_;
  std::uint64_t expected_ = 0;  // the next sequence to hand out
  std::uint64_t seenEnd_ = 0;   // one past the highest sequence heard of
  std::map<std::uint64_t, Held> held_;
  std::map<std::uint64_t, Missing> missing_;
  std::optional<EndHeader> end_;
  bool afterEnd_ = false;  // the next stream is expected from its first message
  std::optional<std::uint64_t> endedStream_;  // the stream whose end was handed out
  std::string endReason_;
  std::size_t heldBytes_ = 0;
  std::deque<OrderedItem> ready_;
  // Where the last message handed out ended, and the host losses up to it.
  std::int64_t lastEnd_ = 0;
  std::uint64_t lastHostLost_ = 0;
  // Messages given up on since the last one handed out.
  std::uint64_t lostRun_ = 0;
  std::uint64_t duplicates_ = 0;
  std::uint64_t repaired_ = 0;
  SteadyTime lastRepairAt_{};
};

}  // namespace orvex::net
