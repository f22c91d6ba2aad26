// The serving side of network streams (docs/network.md): a blocks socket (XPUB, so that it
// sees who subscribes to what) and a requests socket (ROUTER) on one address, the retained
// window of every source, repair answers paced per client, and the ZAP handler. One network
// thread owns the sockets; each source's own thread hands it messages through a
// SourcePublisher, which numbers them, builds their headers and the viewer slices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "curve_keys.h"
#include "viewer_slices.h"
#include "wire.h"
#include "wire_json.h"
#include "zap_handler.h"

namespace orvex::net {

constexpr int kDefaultPort = 5710;
constexpr std::size_t kMaxRetainBytes = std::size_t{512} << 20;

struct ServerOptions {
  std::string bindAddress = "127.0.0.1";
  int port = kDefaultPort;  // requests on port, blocks on port + 1; 0: both chosen by the system
  double retainSeconds = 10.0;
  std::size_t retainBytes = kMaxRetainBytes;  // per source
  int maxSubscribers = 32;
  std::optional<KeyPair> serverKey;  // CURVE when set
  std::string allowFolder;
  std::string host;
  std::string serverText;  // "orvex 0.2.0"
  std::function<void(const std::string&)> say;  // a line for the user (refusals)
};

struct SourceFigures {
  std::string source;
  bool streaming = false;
  std::uint64_t blocks = 0;
  std::uint64_t sets = 0;          // in the blocks published
  std::uint64_t hostLost = 0;
  std::uint64_t deviceDropped = 0;
  int recorders = 0;               // subscriptions to its blocks
  int viewers = 0;                 // subscriptions to its viewer slices
  std::size_t retainedBytes = 0;
};

struct ServerFigures {
  int subscribers = 0;             // connections to the blocks socket
  std::uint64_t badRequests = 0;   // counted and dropped
  std::uint64_t refused = 0;       // connections the ZAP handler refused
  std::uint64_t repairsAnswered = 0;
  std::uint64_t busyAnswers = 0;
  std::vector<SourceFigures> sources;
};

// What a source thread knows of a block it read.
struct BlockFacts {
  std::int64_t firstSet = 0;
  std::uint32_t count = 0;
  std::int64_t timeNs = 0;
  std::uint64_t deviceDropped = 0;  // so far in the stream
  std::uint64_t overwritten = 0;
  std::uint64_t transferErrors = 0;
  std::uint64_t clockSteps = 0;
};

class StreamServer;

// One source's way into the server, for the one thread that reads its device.
class SourcePublisher {
 public:
  SourcePublisher(zmq::context_t& context, const std::string& address, std::uint32_t index, std::string source);
  SourcePublisher(const SourcePublisher&) = delete;
  SourcePublisher& operator=(const SourcePublisher&) = delete;

  const std::string& Source() const { return source_; }

  // A new stream: a new stream id, sequences from 0; publishes the description (its source,
  // stream id and revision are set here).
  void BeginStream(Description description);
  // A buffer for the samples of `count` sets, to read the device into (channel-major).
  zmq::message_t NewSamples(std::uint32_t count) const;
  // Publishes a block of the stream, the viewer slices it completes, and at least once a
  // second the clock state. `samples` is what NewSamples gave, filled.
  void PublishBlock(const BlockFacts& facts, zmq::message_t samples, const ClockState& clock);
  void PublishClock(const ClockState& clock);
  // Ends the stream: the end message with its reason.
  void EndStream(const std::string& reason);
  bool Streaming() const { return streaming_; }

 private:
  void Send(std::vector<zmq::message_t> frames);

  zmq::socket_t push_;
  std::uint32_t index_;
  std::string source_;
  Description description_;
  bool streaming_ = false;
  std::uint64_t blockSequence_ = 0;
  std::uint64_t viewerSequence_ = 0;
  std::uint64_t clockSequence_ = 0;
  std::int64_t previousEnd_ = 0;
  std::uint64_t hostLost_ = 0;
  std::uint64_t deviceDropped_ = 0;
  std::optional<ViewerSlicer> slicer_;
  std::int64_t lastClockNs_ = 0;
};

class StreamServer {
 public:
  // Binds both sockets and starts the network and ZAP threads; throws NetError when it cannot.
  explicit StreamServer(ServerOptions options);
  // Stops after the messages already handed in are published. Every SourcePublisher must be
  // gone first.
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  int RequestPort() const { return requestPort_; }
  int PublishPort() const { return publishPort_; }
  // "tcp://127.0.0.1:5710"
  std::string RequestEndpoint() const;
  std::string PublishEndpoint() const;

  // A source to be served, by id; its publisher is for the thread that reads its device.
  // Before that thread starts; the id must be unique.
  std::unique_ptr<SourcePublisher> AddSource(const std::string& sourceId);

  ServerFigures Figures() const;

 private:
  struct Source;
  struct Peer;
  class Loop;

  ServerOptions options_;
  zmq::context_t context_;
  std::atomic<int> blockConnections_{0};
  std::atomic<int> requestConnections_{0};
  std::unique_ptr<ZapHandler> zap_;
  int requestPort_ = 0;
  int publishPort_ = 0;
  std::string sourcesAddress_;
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::uint32_t sourceCount_ = 0;
};

}  // namespace orvex::net
