/*
 * Puts block messages back in sequence order and turns gaps that stay open into loss items. Block,
 * Gone, Unknown and End sort the sequences from expected_ up to seenEnd_ into held_ or missing_.
 * Pop runs Advance, which moves what is next in line to ready_ and stops at a missing message
 * still waited for. Asks turns missing_ into repair requests. Given-up messages collect in
 * lostRun_ until a later header or the stream's end shows which sets they covered.
 */
#include "block_order.h"

#include <algorithm>

namespace orvex::net {

namespace {

// Missing messages followed one by one; a jump beyond this many is given up at once for the
// oldest part (the server's record reaches no further back anyway).
constexpr std::uint64_t kMaxTracked = kRetainedHeaders;

}  // namespace

BlockOrder::BlockOrder(std::chrono::steady_clock::duration repairWait, std::size_t maxHeldBytes)
    : repairWait_(repairWait), maxHeldBytes_(maxHeldBytes) {}

// Leaves ready_ alone, since items drained from the previous stream may still wait there for Pop.
void BlockOrder::Begin(std::uint64_t streamId, std::uint64_t firstSequence) {
  streamId_ = streamId;
  expected_ = firstSequence;
  seenEnd_ = firstSequence;
  held_.clear();
  missing_.clear();
  end_.reset();
  heldBytes_ = 0;
  lastEnd_ = 0;
  lastHostLost_ = 0;
  lostRun_ = 0;
}

// An entry may cover a run, so the nearest one starting at or below the sequence decides: a
// kUnknown entry at 10 with unknownCount 40 holds 10 to 49.
bool BlockOrder::IsHeld(std::uint64_t sequence) const {
  auto after = held_.upper_bound(sequence);
  if (after == held_.begin()) return false;
  const auto& [first, held] = *std::prev(after);
  return sequence < first + (held.what == Held::What::kUnknown ? held.unknownCount : 1);
}

void BlockOrder::Notice(std::uint64_t upTo, SteadyTime now) {
  if (upTo <= seenEnd_) return;
  // With a limit of 100, seenEnd_ 10 and upTo 150, sequences 10 to 49 become one kUnknown entry
  // and 50 to 149 are tracked singly.
  if (upTo - seenEnd_ > kMaxTracked) {
    Held unknown;
    unknown.what = Held::What::kUnknown;
    unknown.unknownCount = upTo - kMaxTracked - seenEnd_;
    held_.emplace(seenEnd_, std::move(unknown));
    seenEnd_ = upTo - kMaxTracked;
  }
  for (std::uint64_t sequence = seenEnd_; sequence < upTo; ++sequence) {
    if (!IsHeld(sequence)) missing_.emplace(sequence, Missing{now, now});
  }
  seenEnd_ = upTo;
}

void BlockOrder::Take(std::uint64_t sequence, Held held) {
  heldBytes_ += held.samples.size();
  missing_.erase(sequence);
  held_.emplace(sequence, std::move(held));
}

void BlockOrder::Block(const BlockHeader& header, zmq::message_t samples, SteadyTime now) {
  if (endedStream_ == header.streamId) {
    ++duplicates_;
    return;
  }
  if (!streamId_) {
    // When joining midway, nothing before the first block counts as lost. After an end the order
    // starts at 0, so a first block 3 leaves 0 to 2 missing.
    Begin(header.streamId, afterEnd_ ? 0 : header.sequence);
    afterEnd_ = false;
  } else if (header.streamId != *streamId_) {
    if (header.repair) {  // an answer about a stream already left
      ++duplicates_;
      return;
    }
    // Must come before Begin, which clears held_ and missing_.
    DrainStream();
    OrderedItem change;
    change.type = OrderedItem::Type::kNewStream;
    change.streamId = header.streamId;
    ready_.push_back(std::move(change));
    Begin(header.streamId, 0);
  }
  const bool pastEnd = end_ && header.sequence >= end_->blockMessages;
  if (header.sequence < expected_ || pastEnd || IsHeld(header.sequence) ||
      header.sequence > seenEnd_ + (std::uint64_t{1} << 40)) {
    ++duplicates_;
    return;
  }
  if (header.repair) {
    ++repaired_;
    lastRepairAt_ = std::max(lastRepairAt_, now);
  }
  Notice(header.sequence, now);
  Held held;
  held.header = header;
  held.samples = std::move(samples);
  Take(header.sequence, std::move(held));
  seenEnd_ = std::max(seenEnd_, header.sequence + 1);
}

void BlockOrder::Gone(const BlockHeader& header) {
  // Only a sequence already heard of can be gone; unlike a repaired block, this answer does not
  // extend the wait.
  if (!streamId_ || header.streamId != *streamId_ || header.sequence < expected_ || header.sequence >= seenEnd_ ||
      IsHeld(header.sequence)) {
    ++duplicates_;
    return;
  }
  Held held;
  held.what = Held::What::kGone;
  held.header = header;
  Take(header.sequence, std::move(held));
}

void BlockOrder::Unknown(std::uint64_t streamId, std::uint64_t firstSequence, std::uint32_t count) {
  if (!streamId_ || streamId != *streamId_) return;
  for (std::uint64_t sequence = firstSequence; sequence < firstSequence + count; ++sequence) {
    if (!missing_.contains(sequence)) continue;
    Held held;
    held.what = Held::What::kUnknown;
    Take(sequence, std::move(held));
  }
}

void BlockOrder::Busy(std::uint64_t streamId, std::uint64_t firstSequence, std::uint32_t count,
                      std::chrono::steady_clock::duration retry, SteadyTime now) {
  if (!streamId_ || streamId != *streamId_) return;
  for (auto it = missing_.lower_bound(firstSequence); it != missing_.end() && it->first < firstSequence + count; ++it) {
    // Lets Asks request it once more from askAt on; noticed stays, so a busy server does not
    // postpone giving up.
    it->second.asked = false;
    it->second.askAt = now + retry;
  }
}

void BlockOrder::End(const EndHeader& end, std::string reason, SteadyTime now) {
  if (endedStream_ == end.streamId) return;
  if (!streamId_) {
    endedStream_ = end.streamId;
    OrderedItem item;
    item.type = OrderedItem::Type::kEnd;
    item.end = end;
    item.reason = std::move(reason);
    ready_.push_back(std::move(item));
    afterEnd_ = true;
    return;
  }
  if (end.streamId != *streamId_ || end_ || end.blockMessages < expected_ ||
      end.blockMessages > seenEnd_ + (std::uint64_t{1} << 40)) {
    return;
  }
  // Only stored here: Advance hands the end out once expected_ reaches blockMessages. Notice then
  // lists a lost tail as missing, which no later block would reveal.
  end_ = end;
  endReason_ = std::move(reason);
  Notice(end.blockMessages, now);
}

// A repair restarts the wait: noticed at 0 s, with a wait of 2 s and a repair at 1.5 s, a message
// is given up at 3.5 s. Over the byte limit, time no longer matters.
bool BlockOrder::GiveUpOn(const Missing& missing, SteadyTime now) const {
  return now >= WaitingSince(missing) + repairWait_ || heldBytes_ > maxHeldBytes_;
}

void BlockOrder::CloseLostRun(std::int64_t toSet, std::uint64_t hostLostAtEnd) {
  OrderedItem lost;
  lost.type = OrderedItem::Type::kLost;
  lost.fromSet = lastEnd_;
  lost.toSet = std::max(toSet, lastEnd_);
  lost.messages = lostRun_;
  const std::uint64_t span = static_cast<std::uint64_t>(lost.toSet - lost.fromSet);
  // The host loss figures are running totals, so their difference is this run's share, capped at
  // its span: totals 3 and 10 over 50 sets give 7.
  lost.hostSets = hostLostAtEnd > lastHostLost_ ? std::min(hostLostAtEnd - lastHostLost_, span) : 0;
  ready_.push_back(std::move(lost));
  lastEnd_ = std::max(toSet, lastEnd_);
  lastHostLost_ = std::max(hostLostAtEnd, lastHostLost_);
  lostRun_ = 0;
}

void BlockOrder::HandOut(const BlockHeader& header) {
  lastEnd_ = header.EndSet();
  lastHostLost_ = header.hostLost;
}

void BlockOrder::Advance(SteadyTime now, bool force) {
  while (streamId_) {
    if (end_ && expected_ >= end_->blockMessages) {
      if (lostRun_ > 0) CloseLostRun(end_->endSet, end_->hostLost);
      OrderedItem item;
      item.type = OrderedItem::Type::kEnd;
      item.end = *end_;
      item.reason = endReason_;
      ready_.push_back(std::move(item));
      endedStream_ = streamId_;
      streamId_.reset();
      afterEnd_ = true;
      return;
    }
    auto held = held_.find(expected_);
    if (held != held_.end()) {
      Held taken = std::move(held->second);
      held_.erase(held);
      if (taken.what == Held::What::kUnknown) {
        lostRun_ += taken.unknownCount;
        expected_ += taken.unknownCount;
        continue;
      }
      const BlockHeader& header = taken.header;
      // hostLost is taken to include the gap right before this block, so that gap is subtracted:
      // hostLost 7, previousEnd 100 and firstSet 103 give 4. The min keeps the unsigned result
      // from wrapping.
      if (lostRun_ > 0) CloseLostRun(header.previousEnd, header.hostLost - std::min<std::uint64_t>(header.hostLost, static_cast<std::uint64_t>(header.firstSet - header.previousEnd)));
      OrderedItem item;
      item.header = header;
      if (taken.what == Held::What::kBlock) {
        heldBytes_ -= taken.samples.size();
        item.type = OrderedItem::Type::kBlock;
        item.samples = std::move(taken.samples);
      } else {
        item.type = OrderedItem::Type::kLost;
        item.headerKnown = true;
      }
      HandOut(header);
      ready_.push_back(std::move(item));
      ++expected_;
      continue;
    }
    auto missing = missing_.find(expected_);
    if (missing != missing_.end() && (force || GiveUpOn(missing->second, now))) {
      missing_.erase(missing);
      ++lostRun_;
      ++expected_;
      continue;
    }
    // Either nothing further has arrived or the next message is still waited for; an open lostRun_
    // is kept for a later call.
    return;
  }
}

void BlockOrder::DrainStream() {
  Advance(SteadyTime::max(), true);
  // Messages given up at the end of a stream whose end was never told: how many sets they held
  // cannot be known.
  if (lostRun_ > 0) CloseLostRun(lastEnd_, lastHostLost_);
}

std::optional<OrderedItem> BlockOrder::Pop(SteadyTime now) {
  if (ready_.empty()) Advance(now, false);
  if (ready_.empty()) return std::nullopt;
  OrderedItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

std::vector<RepairAsk> BlockOrder::Asks(SteadyTime now) {
  std::vector<RepairAsk> asks;
  if (!streamId_) return asks;
  for (auto& [sequence, missing] : missing_) {
    const bool first = !missing.asked && now >= missing.askAt;
    // The second ask goes out halfway through the wait, at 2 s of 4 s, leaving time for the
    // answer. After that, only Busy gets the message asked for again.
    const bool again = missing.asked && !missing.askedAgain && now >= WaitingSince(missing) + repairWait_ / 2;
    if (!first && !again) continue;
    if (first) {
      missing.asked = true;
    } else {
      missing.askedAgain = true;
    }
    // missing_ is in sequence order, so neighbours merge: 5, 6, 7 and 9 become a range of 3 and a
    // range of 1.
    if (!asks.empty() && asks.back().firstSequence + asks.back().count == sequence &&
        asks.back().count < kMaxRepairCount) {
      ++asks.back().count;
    } else {
      asks.push_back(RepairAsk{*streamId_, sequence, 1});
    }
  }
  return asks;
}

// Does not look at ready_, so call Pop until it returns nothing before sleeping until this time,
// which may already be past.
std::optional<SteadyTime> BlockOrder::NextDeadline() const {
  std::optional<SteadyTime> next;
  auto consider = [&next](SteadyTime when) {
    if (!next || when < *next) next = when;
  };
  for (const auto& [sequence, missing] : missing_) {
    consider(WaitingSince(missing) + repairWait_);
    if (!missing.asked) consider(missing.askAt);
    if (missing.asked && !missing.askedAgain) consider(WaitingSince(missing) + repairWait_ / 2);
  }
  return next;
}

}  // namespace orvex::net
