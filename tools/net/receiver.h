// The receiving side of a network stream: a DEALER to the server's requests socket and a SUB to
// its blocks socket, for one source. A recorder gets every block in order, repaired where it
// can be, and every loss by cause; a viewer gets the viewer slices and never asks for repair.
// Refusals (a key not allowed, a full server, another major version of the wire format) are
// reported as a NetError within a few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "block_order.h"
#include "curve_keys.h"
#include "endpoint.h"
#include "wire.h"
#include "wire_json.h"

namespace orvex::net {

struct ClientKeys {
  KeyPair own;                  // this client's key pair
  std::string serverPublicKey;  // Z85
};

struct ReceiverOptions {
  Endpoint endpoint;
  double repairWaitSeconds = 2.0;
  bool viewer = false;
  std::optional<ClientKeys> keys;
  double answerSeconds = 3.0;   // how long hello and the subscription may take
  std::size_t maxHeldBytes = std::size_t{512} << 20;
};

struct ReceiverFigures {
  std::uint64_t malformed = 0;          // messages counted and dropped
  std::uint64_t repairRequests = 0;
  std::uint64_t repairedMessages = 0;   // block messages that came as repair answers
  std::uint64_t duplicates = 0;
  std::uint64_t networkLostMessages = 0;
  std::uint64_t networkLostSets = 0;
  std::uint64_t viewerLostMessages = 0;
  std::uint64_t disconnects = 0;
};

struct ReceivedItem {
  enum class Type {
    kOrdered,      // a block, a network loss, the end of a stream, a new stream: see `ordered`
    kDescription,
    kClock,
    kViewer,
  };
  Type type = Type::kOrdered;
  OrderedItem ordered;
  Description description;
  ClockHeader clock;
  ViewerHeader viewer;
  zmq::message_t values;                // of viewer slices
  std::uint64_t viewerLostBefore = 0;   // viewer messages missed just before this one
};

// The floats of a samples or values frame. ZeroMQ may hand a frame at an address that is not
// aligned for float: then they are copied into `copy`, else read where they are.
const float* FrameFloats(const zmq::message_t& frame, std::vector<float>& copy);

class Receiver {
 public:
  // Connects, asks hello, picks the source (the endpoint's, or the server's only one), and
  // subscribes. Throws NetError with one line for the user when the server does not answer,
  // refuses this client, speaks another major version or has no such source.
  explicit Receiver(ReceiverOptions options);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Only hello: what `orvex list --from` shows.
  static Hello AskHello(const ReceiverOptions& options);

  const Hello& HelloAnswer() const { return hello_; }
  const std::string& Source() const { return source_; }

  // The next item, waiting up to `timeout`. Throws NetError when the server turns this client
  // away mid-stream, or sends a message of another major version.
  std::optional<ReceivedItem> Next(std::chrono::milliseconds timeout);

  ReceiverFigures Figures() const;

  // Asks the server to describe the source again (its answer comes as a kDescription item), at
  // most once every 250 ms: for a stream whose description was published before this client
  // heard it (a server that restarted).
  void AskDescription();

 private:
  struct Sockets;

  void TakeBlocksSocket(SteadyTime now);
  void TakeRequestsSocket(SteadyTime now);
  void TakeMonitors();
  void SendAsks(SteadyTime now);
  void TakeDescription(ReceivedItem item, SteadyTime now);
  void Refuse(const Message& message);

  ReceiverOptions options_;
  std::unique_ptr<Sockets> sockets_;
  Hello hello_;
  std::string source_;
  BlockOrder order_;
  std::deque<ReceivedItem> immediate_;
  std::optional<std::uint64_t> nextViewerSequence_;
  // The last message on the blocks socket, and the last describe asked for after a silence.
  SteadyTime lastBlocksMessage_;
  SteadyTime lastDescribe_;
  ReceiverFigures figures_;
};

}  // namespace orvex::net
