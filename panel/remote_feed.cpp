/*
 * Receives a remote source's viewer feed on a thread of its own and keeps the latest window of it
 * for the user interface. The thread connects, follows the feed until it goes silent or fails,
 * then waits and connects again until the object is destroyed. Arriving items update one shared
 * state and a queue of numbered slices, both guarded by a mutex. Readers take a snapshot, which
 * copies the state and lays the slices out as series per channel with gaps where slices are
 * missing. A separate function turns command-line values into the receiver's options.
 */
#include "remote_feed.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "curve_keys.h"
#include "net_error.h"

namespace orvex_panel {

namespace net = orvex::net;

namespace {

// Bounds how long follow() takes to notice a stop request while nothing arrives.
constexpr auto kWait = std::chrono::milliseconds(100);  // one wait of the receiver, at most

}  // namespace

std::optional<net::ReceiverOptions> remoteOptions(const std::string& from, const std::string& keyFile,
                                                  const std::string& serverKeyFile, std::string& problem) {
  net::ReceiverOptions options;
  std::optional<net::Endpoint> endpoint = net::ParseEndpoint(from, problem);
  if (!endpoint) {
    // The parser leaves its message in problem; the option's name is put in front so the user sees
    // which argument to correct.
    problem = "--from: " + problem;
    return std::nullopt;
  }
  options.endpoint = *endpoint;
  options.viewer = true;
  // The two key files go together: with neither, the options carry no keys; with just one, the
  // call fails and names the other.
  if (keyFile.empty() && serverKeyFile.empty()) return options;
  if (keyFile.empty()) {
    problem = "--key: missing; --server-key needs this client's key (orvex keygen)";
    return std::nullopt;
  }
  if (serverKeyFile.empty()) {
    problem = "--server-key: missing; --key needs the server's public key file";
    return std::nullopt;
  }
  std::optional<net::KeyPair> own = net::LoadCertificate(keyFile, true, problem);
  if (!own) {
    problem = "--key: " + problem;
    return std::nullopt;
  }
  std::optional<net::KeyPair> server = net::LoadCertificate(serverKeyFile, false, problem);
  if (!server) {
    problem = "--server-key: " + problem;
    return std::nullopt;
  }
  // Only the public key of the server's certificate is used, while the client's own pair is passed
  // whole.
  options.keys = net::ClientKeys{*own, server->publicKey};
  return options;
}

RemoteFeed::RemoteFeed(net::ReceiverOptions options) : options_(std::move(options)) {
  net::Endpoint server = options_.endpoint;
  // The source part is removed only from the text shown; options_ keeps it for the connection.
  server.source.clear();
  state_.endpoint = server.Text();
  // Started last, so the endpoint text above can be written without the lock.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RemoteFeed::~RemoteFeed() {
  thread_.request_stop();
  wake_.notify_all();
}  // the thread joins before the members it uses go

void RemoteFeed::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      // Made outside the lock, so snapshot() is not held up while connecting. A stop request is
      // looked at only after this returns or throws.
      net::Receiver receiver(options_);  // waits for hello and the subscription: 6 s at most
      {
        std::lock_guard lock(mutex_);
        // Carries only the endpoint and the two running counts over to the new connection. The
        // reset also clears the problem text, and the old slices go, so nothing from the last
        // connection mixes with the new one.
        const RemoteSnapshot kept = state_;
        state_ = RemoteSnapshot{};  // what the last connection told is told again
        state_.endpoint = kept.endpoint;
        state_.viewerLostMessages = kept.viewerLostMessages;
        state_.malformed = kept.malformed;
        state_.connected = true;
        state_.source = receiver.Source();
        slices_.clear();
        streamId_.reset();
        channelMask_ = 0;
      }
      follow(receiver, stop);
      const net::ReceiverFigures figures = receiver.Figures();
      // Keeps the totals running across connections: 3 messages lost in one that went silent and 2
      // in the next are shown as 5.
      lostBefore_ += figures.viewerLostMessages;
      malformedBefore_ += figures.malformed;
    } catch (const std::exception& error) {  // NetError, and zmq::error_t for an address it cannot use
      std::lock_guard lock(mutex_);
      state_.problem = error.what();
    }
    {
      std::lock_guard lock(mutex_);
      // Description and slices stay in place until the next connection succeeds; readers have to
      // go by this flag.
      state_.connected = false;
    }
    if (stop.stop_requested()) break;
    std::unique_lock lock(mutex_);
    // The predicate is always false, so only the end of the retry time or a stop request ends the
    // wait.
    wake_.wait_for(lock, stop, kRetry, [] { return false; });
  }
}

void RemoteFeed::follow(net::Receiver& receiver, const std::stop_token& stop) {
  auto lastHeard = FeedClock::now();
  while (!stop.stop_requested()) {
    // Waits without the lock; it is taken below only to store what arrived.
    std::optional<net::ReceivedItem> item = receiver.Next(kWait);
    const auto now = FeedClock::now();
    const net::ReceiverFigures figures = receiver.Figures();
    std::lock_guard lock(mutex_);
    state_.viewerLostMessages = lostBefore_ + figures.viewerLostMessages;
    state_.malformed = malformedBefore_ + figures.malformed;
    if (item) {
      // Any kind of item counts as a sign of life, including those take() ignores.
      lastHeard = now;
      take(*item);
    } else if (now - lastHeard > kSilence) {
      state_.problem = options_.endpoint.ZmqAddress() + " went silent (nothing for " +
                       std::to_string(kSilence.count()) + " s)";
      return;
    }
  }
}

// Called with mutex_ held, as is takeSlices(), because both write what snapshot() reads.
void RemoteFeed::take(net::ReceivedItem& item) {
  switch (item.type) {
    case net::ReceivedItem::Type::kDescription:
      // An end reason belongs to one stream: a new revision of the same stream keeps it, another
      // stream id clears it.
      if (!state_.description || state_.description->streamId != item.description.streamId) {
        state_.endReason.reset();
      }
      if (item.description.end) state_.endReason = item.description.end->reason;
      state_.description = std::move(item.description);
      break;
    case net::ReceivedItem::Type::kViewer:
      takeSlices(item.viewer, item.values);
      break;
    case net::ReceivedItem::Type::kOrdered:
      if (item.ordered.type == net::OrderedItem::Type::kEnd) {
        state_.endReason = item.ordered.reason;
        state_.hostLost = item.ordered.end.hostLost;
        state_.deviceDropped = item.ordered.end.deviceDropped;
      }
      break;
    case net::ReceivedItem::Type::kClock:
      break;
  }
}

void RemoteFeed::takeSlices(const net::ViewerHeader& header, const zmq::message_t& values) {
  if (streamId_ != header.streamId) {  // another stream: what was shown belongs to the old one
    slices_.clear();
    streamId_ = header.streamId;
    state_.endReason.reset();
  }
  // Compared before the new values are stored. A different mask or slice length makes the old
  // slices unfit to stand beside the new ones, so they are dropped.
  if (header.channelMask != channelMask_ || header.setsPerSlice != state_.setsPerSlice) slices_.clear();
  channelMask_ = header.channelMask;
  state_.setsPerSlice = header.setsPerSlice;
  state_.hostLost = header.hostLost;
  state_.deviceDropped = header.deviceDropped;
  state_.lastSlices = FeedClock::now();

  const float* data = net::FrameFloats(values, aligned_);
  const std::size_t count = header.sliceCount;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t number = header.firstSlice + static_cast<std::int64_t>(i);
    if (!slices_.empty() && number <= slices_.back().number) continue;  // never expected: slices go forward
    Slice slice{number, {}, {}};
    std::size_t column = 0;  // the channel's place among those the mask carries
    for (int channel = 0; channel < kChannels; ++channel) {
      if ((channelMask_ >> channel & 1) == 0) continue;
      // The values are grouped by channel, with a minimum and maximum pair per slice. With
      // channels 0 and 2 carried and 3 slices, channel 2 is column 1, so its last slice is at (1 *
      // 3 + 2) * 2 = 10 and 11.
      const std::size_t at = (column * count + i) * 2;
      slice.minimum[channel] = data[at];
      slice.maximum[channel] = data[at + 1];
      ++column;
    }
    slices_.push_back(slice);
  }
  const std::int64_t oldest = slices_.back().number - windowSlices() + 1;
  while (slices_.front().number < oldest) slices_.pop_front();
}

std::int64_t RemoteFeed::windowSlices() const {
  const double rate = state_.description ? state_.description->sampleRate : 0.0;
  const double perSlice = std::max<std::uint32_t>(state_.setsPerSlice, 1);
  // At 50,000 sets per second and 25 sets per slice a second holds 2000 slices, which is also the
  // figure assumed while no rate is known. The result is kept between 1 and 1,000,000, and a slice
  // length of 0 counts as 1.
  const double slices = rate > 0.0 ? kWindowSeconds * rate / perSlice : kWindowSeconds * 2000.0;
  return std::max<std::int64_t>(1, std::llround(std::min(slices, 1e6)));
}

RemoteSnapshot RemoteFeed::snapshot() const {
  std::lock_guard lock(mutex_);
  RemoteSnapshot snapshot = state_;
  if (slices_.empty()) return snapshot;
  // Limited again here because a description that came after the slices may have shortened the
  // window. With slices 100 to 119 and a window of 10, the series starts at 110 and has 10 places.
  const std::int64_t first = std::max(slices_.front().number, slices_.back().number - windowSlices() + 1);
  const std::size_t length = static_cast<std::size_t>(slices_.back().number - first + 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((channelMask_ >> channel & 1) == 0) continue;
    // Places are filled by slice number, so a lost slice stays NaN instead of moving later ones
    // forward: with 110 first and 112 missing, index 2 is the gap.
    snapshot.minimum[channel].assign(length, nan);
    snapshot.maximum[channel].assign(length, nan);
  }
  for (const Slice& slice : slices_) {
    if (slice.number < first) continue;
    const auto at = static_cast<std::size_t>(slice.number - first);
    for (int channel = 0; channel < kChannels; ++channel) {
      if ((channelMask_ >> channel & 1) == 0) continue;
      snapshot.minimum[channel][at] = slice.minimum[channel];
      snapshot.maximum[channel][at] = slice.maximum[channel];
    }
  }
  return snapshot;
}

}  // namespace orvex_panel
