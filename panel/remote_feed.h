// A source of a running `orvex serve`, followed on its viewer feed (per channel the minimum and
// maximum of each slice of sets; never repaired) by a thread of its own, so that connecting,
// waiting and reconnecting never hold up the window. The window takes a snapshot on its ticks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "readout.h"
#include "receiver.h"

namespace orvex_panel {

// The receiver's options from --from, --key and --server-key: the keys both or neither, as the
// tool takes them. Empty, with `problem` one line for the user, when they do not fit.
std::optional<orvex::net::ReceiverOptions> remoteOptions(const std::string& from, const std::string& keyFile,
                                                         const std::string& serverKeyFile, std::string& problem);

using FeedClock = std::chrono::steady_clock;

// How the followed source stands, at one moment.
struct RemoteSnapshot {
  std::string endpoint;    // tcp://HOST:PORT, as the user gave it
  bool connected = false;  // the server answered and took the subscription
  std::string problem;     // why the last attempt to connect failed or the connection ended; else empty
  std::string source;      // the source followed, once connected
  std::optional<orvex::net::Description> description;
  std::optional<std::string> endReason;  // the stream ended, for this reason
  std::uint64_t viewerLostMessages = 0;  // viewer messages lost on the network, since the panel started
  std::uint64_t malformed = 0;           // messages dropped as malformed
  // The serving host's counts in the last viewer message, since its stream started.
  std::optional<std::uint64_t> hostLost;
  std::optional<std::uint64_t> deviceDropped;  // empty from a server of wire format 1.0
  std::optional<FeedClock::time_point> lastSlices;  // when the last viewer message came
  // The last 0.2 s of slices, oldest first, of `setsPerSlice` sets each: per channel (0 to 7)
  // their minima and maxima, NaN where a message was lost; empty for a channel not carried.
  std::uint32_t setsPerSlice = 0;
  std::array<std::vector<float>, kChannels> minimum, maximum;
};

class RemoteFeed {
 public:
  // How long the panel waits after a failed attempt before the next, and how long a connected
  // server may stay silent (it answers the receiver's questions every second) before the panel
  // connects anew.
  static constexpr std::chrono::seconds kRetry{2};
  static constexpr std::chrono::seconds kSilence{5};
  static constexpr double kWindowSeconds = 0.2;

  explicit RemoteFeed(orvex::net::ReceiverOptions options);
  ~RemoteFeed();  // stops the thread (at once, or once an attempt to connect has ended)
  RemoteFeed(const RemoteFeed&) = delete;
  RemoteFeed& operator=(const RemoteFeed&) = delete;

  RemoteSnapshot snapshot() const;

 private:
  struct Slice {
    std::int64_t number;
    std::array<float, kChannels> minimum;
    std::array<float, kChannels> maximum;
  };

  void run(std::stop_token stop);
  // Takes what the receiver hands out until the thread stops, the server goes silent or turns
  // the panel away (NetError).
  void follow(orvex::net::Receiver& receiver, const std::stop_token& stop);
  void take(orvex::net::ReceivedItem& item);
  void takeSlices(const orvex::net::ViewerHeader& header, const zmq::message_t& values);
  // Slices in 0.2 s at the described rate; without a description, about 0.2 s of the feed.
  std::int64_t windowSlices() const;

  const orvex::net::ReceiverOptions options_;
  mutable std::mutex mutex_;
  RemoteSnapshot state_;  // without the window, which snapshot() lays out from slices_
  std::deque<Slice> slices_;  // ascending by number, the last 0.2 s
  std::uint32_t channelMask_ = 0;
  std::optional<std::uint64_t> streamId_;
  std::uint64_t lostBefore_ = 0;      // viewer messages lost on earlier connections
  std::uint64_t malformedBefore_ = 0;
  std::vector<float> aligned_;        // the thread's copy of a misaligned values frame
  std::condition_variable_any wake_;  // the pause between attempts ends early at a stop
  std::jthread thread_;               // last: starts once everything above is made
};

}  // namespace orvex_panel
