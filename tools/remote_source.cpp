/*
 * Turns the items of a network receiver into the reads of a recording. The constructor waits for a
 * description; after that each Read takes items until one gives a block, a loss or an end, or time
 * runs out, absorbing descriptions and clock states on the way. Headers carry running numbers of
 * their stream, so first_ and last_ mark the span taken from it, and the base fields add up the
 * streams before. A change of stream clears first_, and the next accepted block sets it again.
 */
#include "remote_source.h"

#include "net_error.h"
#include "number_text.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

// A source that sends nothing for this long (not even the clock state it sends every second)
// has gone: the server stopped without saying so, or the network between is down.
constexpr auto kSilenceLimit = std::chrono::seconds(10);

}  // namespace

// options_ gets its copy before the argument is moved into receiver_; this relies on options_
// being declared first in the class.
RemoteBlockSource::RemoteBlockSource(net::ReceiverOptions options) : options_(options), receiver_(std::move(options)) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(options_.answerSeconds);
  // An empty source name means not described yet. Waiting in steps of 50 ms lets the deadline be
  // checked while nothing arrives; items other than descriptions are dropped here.
  while (description_.source.empty()) {
    if (Clock::now() >= deadline) {
      throw net::NetError(options_.endpoint.ZmqAddress() + " did not describe " + receiver_.Source() + " within " +
                          FixedText(options_.answerSeconds, 0) + " s");
    }
    std::optional<net::ReceivedItem> item = receiver_.Next(std::chrono::milliseconds(50));
    if (item && item->type == net::ReceivedItem::Type::kDescription) description_ = item->description;
  }
  lastHeard_ = Clock::now();
}

StampedBlock RemoteBlockSource::Rebased(const net::BlockHeader& header) const {
  StampedBlock stamped;
  // Needs first_. With 5,000 rows from earlier streams and a first block at set 1,200, a block at
  // set 1,500 lands on row 5,300.
  stamped.firstSet = rowBase_ + header.firstSet - first_->firstSet;
  stamped.timeNs = header.timeNs;
  stamped.deviceDropped =
      lossBase_.deviceDropped + static_cast<std::int64_t>(header.deviceDropped - first_->deviceDropped);
  return stamped;
}

void RemoteBlockSource::LeaveStream(std::uint64_t streamId) {
  // Needs first_, so it is reset only after the sums. A stream taken from set 1,200 up to set
  // 6,200 adds 5,000 rows to the base.
  rowBase_ += last_.EndSet() - first_->firstSet;
  lossBase_.overwritten += static_cast<std::int64_t>(last_.overwritten - first_->overwritten);
  lossBase_.transferErrors += static_cast<std::int64_t>(last_.transferErrors - first_->transferErrors);
  lossBase_.deviceDropped += static_cast<std::int64_t>(last_.deviceDropped - first_->deviceDropped);
  clockStepBase_ += last_.clockSteps - first_->clockSteps;
  first_.reset();
  nextStream_ = streamId;
  // The new stream's description may have come before the change was announced; it is kept then,
  // and one of another stream is discarded.
  if (nextDescription_ && nextDescription_->streamId != streamId) nextDescription_.reset();
}

bool RemoteBlockSource::SameShape(const net::Description& other) const {
  return other.channels == description_.channels && other.sampleRate == description_.sampleRate;
}

// The wanted size is ignored: a block is handed on as large as it was sent. The timeout covers the
// whole call, however many items are absorbed, and a zero timeout takes none.
SourceRead RemoteBlockSource::Read(std::size_t, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  SourceRead read;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::optional<net::ReceivedItem> item =
        receiver_.Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!item) break;
    // Items of every type count as a sign of life, also those skipped below.
    lastHeard_ = Clock::now();
    if (item->type == net::ReceivedItem::Type::kDescription) {
      if (item->description.streamId == description_.streamId) {
        description_ = item->description;
      } else if (first_ || !nextStream_ || item->description.streamId == *nextStream_) {
        nextDescription_ = item->description;  // of the stream the source changes to
      }
      continue;
    }
    if (item->type == net::ReceivedItem::Type::kClock) {
      clock_ = item->clock.state;
      continue;
    }
    if (item->type != net::ReceivedItem::Type::kOrdered) continue;
    net::OrderedItem& ordered = item->ordered;
    switch (ordered.type) {
      case net::OrderedItem::Type::kBlock:
        // No first_ but a nextStream_ means the source is between two streams.
        if (!first_ && nextStream_) {
          // The first block of the stream the source changed to: once its description tells that
          // it has the recording's channels and rate, it goes on as a new segment.
          if (ordered.header.streamId != *nextStream_) continue;
          if (!nextDescription_ || nextDescription_->streamId != *nextStream_) {
            receiver_.AskDescription();  // its description was published before this client heard it
            // This block is dropped, so the new segment starts with a block that arrives once the
            // description is there.
            continue;
          }
          if (!SameShape(*nextDescription_)) {
            read.kind = SourceRead::Kind::kEnded;
            read.text = "the stream of " + receiver_.Source() + " changed to " + net::StreamIdText(*nextStream_) +
                        " with other channels or another rate";
            return read;
          }
          description_ = *nextDescription_;
          nextStream_.reset();
          // Has to be set before Rebased below, which then puts this block exactly on rowBase_,
          // right after the rows of the old stream.
          first_ = ordered.header;
          read.newSegment = true;
        }
        if (!first_) {
          if (ordered.header.streamId != description_.streamId) continue;  // of a stream not described
          first_ = ordered.header;
        }
        last_ = ordered.header;
        // Kept in a member because read.data is drawn from samples_ and aligned_ and must outlast
        // this call; the next block replaces them.
        samples_ = std::move(ordered.samples);
        read.kind = SourceRead::Kind::kBlock;
        read.stamped = Rebased(ordered.header);
        read.streamSet = ordered.header.firstSet;
        read.streamId = ordered.header.streamId;
        read.data = net::FrameFloats(samples_, aligned_);
        read.stride = ordered.header.count;
        read.sets = ordered.header.count;
        read.clockSteps = clockStepBase_ + ordered.header.clockSteps - first_->clockSteps;
        // How far: as the serving host's clock state tells its last step.
        read.lastStepNs = clock_ ? clock_->lastStepSizeNs : 0;
        return read;
      case net::OrderedItem::Type::kLost:
        if (!first_) continue;  // before the recording began: not its business
        read.kind = SourceRead::Kind::kNetworkLoss;
        if (ordered.headerKnown) {
          // A lost block whose header is known moves last_ on like a received one, so its rows and
          // loss counters enter the totals.
          last_ = ordered.header;
          read.placed = true;
          read.stamped = Rebased(ordered.header);
          read.sets = ordered.header.count;
        } else {
          read.hostSetsBefore = ordered.hostSets;
          // The range includes sets the serving host itself lost: sets 1,000 to 1,600 with 100 of
          // them lost there leave 500 lost on the network.
          read.sets = static_cast<std::size_t>(ordered.toSet - ordered.fromSet) - ordered.hostSets;
          if (read.sets == 0 && read.hostSetsBefore == 0) continue;
        }
        return read;
      case net::OrderedItem::Type::kEnd:
        read.kind = SourceRead::Kind::kEnded;
        read.text = "the server ended the stream of " + receiver_.Source() + " (" + ordered.reason + ")";
        return read;
      case net::OrderedItem::Type::kNewStream:
        // The server restarted, or opened the device again: the recording goes on with the new
        // stream as a new segment of the source, right after the last row of this one.
        if (first_) LeaveStream(ordered.streamId);
        continue;
    }
  }
  // Set again here because a loss that was skipped may have left its own kind in read.
  read.kind = SourceRead::Kind::kNothingYet;
  // Silence is measured across calls, so short timeouts add up to the limit. It is reported as
  // stalled and not as an end, which leaves the decision to the caller.
  if (Clock::now() - lastHeard_ > kSilenceLimit) {
    read.stalled = true;
    read.text = "nothing arrived from " + options_.endpoint.ZmqAddress() + " for " +
                IntegerText(std::chrono::duration_cast<std::chrono::seconds>(kSilenceLimit).count()) +
                " s; the server or the network between has gone";
  }
  return read;
}

SourceLosses RemoteBlockSource::Losses() const {
  SourceLosses losses;
  losses.remote = true;
  const net::ReceiverFigures figures = receiver_.Figures();
  losses.networkSets = figures.networkLostSets;
  losses.repairedMessages = figures.repairedMessages;
  losses.malformedMessages = figures.malformed;
  losses.overwritten = lossBase_.overwritten;
  losses.transferErrors = lossBase_.transferErrors;
  losses.deviceDropped = lossBase_.deviceDropped;
  // Between streams the base already holds everything, so nothing is added. Otherwise the growth
  // since the first block counts: a base of 10 and a counter gone from 40 to 55 give 25.
  if (first_) {
    losses.overwritten += static_cast<std::int64_t>(last_.overwritten - first_->overwritten);
    losses.transferErrors += static_cast<std::int64_t>(last_.transferErrors - first_->transferErrors);
    losses.deviceDropped += static_cast<std::int64_t>(last_.deviceDropped - first_->deviceDropped);
  }
  return losses;
}

SourceClock RemoteBlockSource::StampClock() const {
  if (!clock_) return HostClock();
  SourceClock clock;
  clock.synchronised = clock_->synchronised;
  clock.estimatedErrorNs = clock_->estimatedErrorNs;
  clock.maximumErrorNs = clock_->maximumErrorNs;
  return clock;
}

}  // namespace orvex::tool
