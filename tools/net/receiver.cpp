/*
 * Takes one source's stream from a server over two sockets: a DEALER for requests and their
 * answers, and a SUB for what is published. The constructor says hello, settles the source and
 * subscribes. Next then hands out one item a call, from immediate_ (clocks, viewer messages,
 * descriptions) or from order_, which takes the blocks and ends and gives back losses too. When
 * neither has an item, Next sends the repairs that order_ asks for and polls the sockets and their
 * monitors, which refill both. A refused handshake or another major version surfaces as NetError.
 */
#include "receiver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net_error.h"
#include "socket_events.h"

namespace orvex::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// 64 MiB, 67108864 bytes; libzmq drops the connection of a peer that sends a larger frame.
constexpr std::int64_t kMaxReceivedMessage = std::int64_t{64} << 20;
// About a second of one source's messages; beyond, the server's queue and then the retained
// window take the rest.
constexpr int kReceiveHighWaterMark = 64;

constexpr int kClientEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                              ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                              ZMQ_EVENT_DISCONNECTED;

zmq::message_t Frame(std::string_view text) { return zmq::message_t(text.data(), text.size()); }
// Borrows the frame's bytes without copying, so the view must not outlive the frame.
Bytes View(const zmq::message_t& frame) { return Bytes(static_cast<const std::uint8_t*>(frame.data()), frame.size()); }

// Takes one multipart message without waiting; an empty answer means that nothing was there.
// Frames beyond maxFrames are still read, then dropped, so that the next call starts at the
// beginning of a message.
std::vector<zmq::message_t> ReceiveAll(zmq::socket_t& socket, std::size_t maxFrames = 8) {
  std::vector<zmq::message_t> frames;
  for (bool more = true; more;) {
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) break;
    more = frame.more();
    if (frames.size() < maxFrames) frames.push_back(std::move(frame));
  }
  return frames;
}

// Must run before connect, since libzmq applies most of these options only to connections made
// afterwards. Linger 0 lets the context close without waiting for unsent requests, and the
// heartbeat (a ping every 1000 ms, 5000 ms for an answer) notices a peer that vanished without
// closing.
void SetClient(zmq::socket_t& socket, const ReceiverOptions& options) {
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::ipv6, options.endpoint.Ipv6());
  socket.set(zmq::sockopt::maxmsgsize, kMaxReceivedMessage);
  socket.set(zmq::sockopt::heartbeat_ivl, 1000);
  socket.set(zmq::sockopt::heartbeat_timeout, 5000);
  if (options.keys) {
    socket.set(zmq::sockopt::curve_serverkey, options.keys->serverPublicKey);
    socket.set(zmq::sockopt::curve_publickey, options.keys->own.publicKey);
    socket.set(zmq::sockopt::curve_secretkey, options.keys->own.secretKey);
  }
}

std::string OtherMajorLine(const Endpoint& endpoint, const std::string& version) {
  return endpoint.ZmqAddress() + " speaks the Orvex wire format " + version + "; this program reads " +
         std::to_string(kWireMajor) + ".x";
}

// What a failed handshake tells, in the user's words.
std::string HandshakeLine(const Endpoint& endpoint, const SocketEvent& event, bool withKeys) {
  // Only this event carries a status code in its value. The other failures do not say why, so the
  // text is chosen by whether this side used keys.
  if (event.event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) return endpoint.ZmqAddress() + ": " + RefusalText(event.value);
  if (withKeys) {
    return endpoint.ZmqAddress() + ": the secure handshake failed: the server does not use CURVE, or its key is not "
                                   "the one given (--server-key)";
  }
  return endpoint.ZmqAddress() + ": the handshake failed: the server asks for CURVE keys (--key and --server-key)";
}

}  // namespace

// The context is declared first and therefore destroyed last: closing it waits for its sockets, so
// they must be gone by then.
struct Receiver::Sockets {
  zmq::context_t context{1};
  zmq::socket_t requests{context, zmq::socket_type::dealer};
  zmq::socket_t blocks{context, zmq::socket_type::sub};
  zmq::socket_t requestMonitor;
  zmq::socket_t blockMonitor;
};

namespace {

// Sends hello on `requests` and waits for the answer, watching the handshake.
Hello Greet(zmq::socket_t& requests, zmq::socket_t& monitor, const ReceiverOptions& options) {
  const Endpoint& endpoint = options.endpoint;
  Request hello;
  // The caller has already called connect, so the request can be queued here before the handshake
  // is done.
  requests.send(Frame(ToJson(hello)), zmq::send_flags::none);
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(options.answerSeconds);
  while (SteadyClock::now() < deadline) {
    zmq::pollitem_t items[] = {{requests.handle(), 0, ZMQ_POLLIN, 0}, {monitor.handle(), 0, ZMQ_POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin; the minimum
    // of 1 ms prevents that.
    zmq::poll(items, 2, std::max(left, std::chrono::milliseconds(1)));
    // Monitor events are read before the answer, so a refusal ends the wait at once with its
    // reason instead of running into the deadline.
    while (std::optional<SocketEvent> event = ReadEvent(monitor)) {
      if (event->event & (ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                          ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)) {
        throw NetError(HandshakeLine(endpoint, *event, options.keys.has_value()));
      }
    }
    if (!(items[0].revents & ZMQ_POLLIN)) continue;
    std::vector<zmq::message_t> frames = ReceiveAll(requests);
    std::vector<Bytes> views;
    for (const auto& frame : frames) views.push_back(View(frame));
    Message message;
    // Something other than a readable hello does not end the wait; the loop goes on until the
    // deadline.
    if (ParseMessage(views, message) != Problem::kNone || message.kind != Kind::kHello) continue;
    Hello answer;
    std::string version;
    const Problem problem = ParseHello(message.json, answer, version);
    if (problem == Problem::kOtherMajor) throw NetError(OtherMajorLine(endpoint, version));
    if (problem != Problem::kNone) throw NetError(endpoint.ZmqAddress() + " answered hello with " + ProblemText(problem));
    return answer;
  }
  throw NetError("no answer from " + endpoint.ZmqAddress() + " within " +
                 std::to_string(static_cast<int>(options.answerSeconds)) +
                 " s: is `orvex serve` running there, and is this its requests port (the first it prints)?");
}

}  // namespace

// Gives the frame's bytes as floats, copying only when the address is not aligned for float. The
// result points into the frame or into copy, so both must stay alive and unchanged while it is
// used. In a copy, bytes beyond the last whole float are left out: 10 bytes give 2 floats.
const float* FrameFloats(const zmq::message_t& frame, std::vector<float>& copy) {
  const auto address = reinterpret_cast<std::uintptr_t>(frame.data());
  if (address % alignof(float) == 0) return static_cast<const float*>(frame.data());
  copy.resize(frame.size() / sizeof(float));
  std::memcpy(copy.data(), frame.data(), copy.size() * sizeof(float));
  return copy.data();
}

// Asks on sockets of its own, which close on return. The monitor is declared after them and so is
// closed before their context.
Hello Receiver::AskHello(const ReceiverOptions& options) {
  Sockets sockets;
  SetClient(sockets.requests, options);
  zmq::socket_t monitor = MonitorSocket(sockets.context, sockets.requests, kClientEvents);
  sockets.requests.connect(options.endpoint.ZmqAddress());
  return Greet(sockets.requests, monitor, options);
}

// Returns only when the server has answered hello, the source is settled and the blocks port has
// let this client in; otherwise it throws NetError. The order's wait and byte limit are read from
// options_, because the parameter has been moved from by then.
Receiver::Receiver(ReceiverOptions options)
    : options_(std::move(options)),
      sockets_(std::make_unique<Sockets>()),
      order_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(options_.repairWaitSeconds)),
             options_.maxHeldBytes) {
  const Endpoint& endpoint = options_.endpoint;
  SetClient(sockets_->requests, options_);
  sockets_->requests.set(zmq::sockopt::rcvhwm, 1000);
  // Started before connect, so that the first handshake events are not missed.
  sockets_->requestMonitor = MonitorSocket(sockets_->context, sockets_->requests, kClientEvents);
  sockets_->requests.connect(endpoint.ZmqAddress());
  hello_ = Greet(sockets_->requests, sockets_->requestMonitor, options_);

  if (!endpoint.source.empty()) {
    source_ = endpoint.source;
    // A named source must be among those hello listed; without this check a misspelt name would
    // subscribe to topics that bring nothing.
    const bool known = std::any_of(hello_.sources.begin(), hello_.sources.end(),
                                   [this](const SourceSummary& s) { return s.source == source_; });
    if (!known) {
      std::string names;
      for (const SourceSummary& s : hello_.sources) names += (names.empty() ? "" : ", ") + s.source;
      throw NetError(endpoint.ZmqAddress() + " has no source " + source_ + " (it has " +
                     (names.empty() ? std::string("none yet") : names) + ")");
    }
  } else if (hello_.sources.size() == 1) {
    // With no name given, a single source is taken without asking; none or several are an error.
    source_ = hello_.sources.front().source;
  } else {
    std::string names;
    for (const SourceSummary& s : hello_.sources) names += (names.empty() ? "" : ", ") + s.source;
    throw NetError(hello_.sources.empty()
                       ? endpoint.ZmqAddress() + " serves no source yet"
                       : endpoint.ZmqAddress() + " serves several sources: name one as " + endpoint.ZmqAddress() +
                             "/SOURCE (" + names + ")");
  }

  zmq::socket_t& blocks = sockets_->blocks;
  SetClient(blocks, options_);
  blocks.set(zmq::sockopt::rcvhwm, kReceiveHighWaterMark);
  // A viewer subscribes to viewer messages in place of the blocks. The topics carry the source,
  // which is why hello had to come first.
  for (Kind kind : {options_.viewer ? Kind::kViewer : Kind::kBlock, Kind::kClock, Kind::kDescription, Kind::kEnd}) {
    blocks.set(zmq::sockopt::subscribe, Topic(kind, source_));
  }
  sockets_->blockMonitor = MonitorSocket(sockets_->context, blocks, kClientEvents);
  blocks.connect(endpoint.ZmqAddress(hello_.publishPort));
  // Wait for the subscription to be let in, so that a refusal is told now, not never.
  const auto deadline = SteadyClock::now() + std::chrono::duration<double>(options_.answerSeconds);
  for (bool admitted = false; !admitted;) {
    if (SteadyClock::now() >= deadline) {
      throw NetError("no connection to the blocks port " + endpoint.ZmqAddress(hello_.publishPort) + " within " +
                     std::to_string(static_cast<int>(options_.answerSeconds)) + " s");
    }
    zmq::pollitem_t item{sockets_->blockMonitor.handle(), 0, ZMQ_POLLIN, 0};
    // Waits at most 50 ms at a time, so that the deadline is looked at even when no event comes.
    zmq::poll(&item, 1, std::chrono::milliseconds(50));
    while (std::optional<SocketEvent> event = ReadEvent(sockets_->blockMonitor)) {
      if (event->event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) admitted = true;
      if (event->event & (ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                          ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)) {
        throw NetError(HandshakeLine(endpoint, *event, options_.keys.has_value()));
      }
    }
  }
  Request describe;
  describe.kind = RequestKind::kDescribe;
  describe.source = source_;
  sockets_->requests.send(Frame(ToJson(describe)), zmq::send_flags::dontwait);
  // Both times start now, so the silence check in Next counts from here and not from the clock's
  // epoch.
  lastBlocksMessage_ = lastDescribe_ = SteadyClock::now();
}

// Defined here, where Sockets is a complete type, as the unique_ptr needs it to delete one.
Receiver::~Receiver() = default;

void Receiver::AskDescription() {
  const SteadyTime now = SteadyClock::now();
  // At most one request in 250 ms. The time is shared with the request Next makes for a silent
  // source, so either one delays the other.
  if (now - lastDescribe_ < std::chrono::milliseconds(250)) return;
  Request describe;
  describe.kind = RequestKind::kDescribe;
  describe.source = source_;
  (void)sockets_->requests.send(Frame(ToJson(describe)), zmq::send_flags::dontwait);
  lastDescribe_ = now;
}

// The counts of repaired and duplicate messages are kept by order_ and filled into a copy here;
// the others are counted in figures_ as they happen.
ReceiverFigures Receiver::Figures() const {
  ReceiverFigures figures = figures_;
  figures.repairedMessages = order_.Repaired();
  figures.duplicates = order_.Duplicates();
  return figures;
}

void Receiver::Refuse(const Message& message) {
  throw NetError(OtherMajorLine(options_.endpoint, std::to_string(message.otherMajor) + "." +
                                                       std::to_string(message.otherMinor)));
}

void Receiver::TakeBlocksSocket(SteadyTime now) {
  // At most 64 messages a turn, so that a busy stream does not keep Next from the requests socket,
  // which brings the repairs. What is left makes the next poll return at once.
  for (int taken = 0; taken < 64; ++taken) {
    std::vector<zmq::message_t> frames = ReceiveAll(sockets_->blocks);
    if (frames.empty()) return;
    // Counts before parsing: even a malformed message shows that the source's port is not silent.
    lastBlocksMessage_ = now;
    std::vector<Bytes> views;
    for (const auto& frame : frames) views.push_back(View(frame));
    Message message;
    const Problem problem = ParseMessage(views, message);
    if (problem == Problem::kOtherMajor) Refuse(message);
    if (problem != Problem::kNone || message.source != source_) {
      ++figures_.malformed;
      continue;
    }
    switch (message.kind) {
      case Kind::kBlock:
        if (message.block.repair) {
          ++figures_.malformed;  // repair answers come on the requests socket only
          break;
        }
        // The samples' frame is moved, not copied, into the order; the views made above must not
        // be used for it afterwards.
        order_.Block(message.block, std::move(frames[2]), now);
        break;
      case Kind::kEnd:
        // An end goes through order_ and not immediate_, because it has to be set against the
        // blocks that came or are still awaited.
        order_.End(message.end, message.reason, now);
        break;
      case Kind::kClock: {
        // Clocks skip the order: Next empties immediate_ first, so one can overtake blocks that
        // are held for a repair.
        ReceivedItem item;
        item.type = ReceivedItem::Type::kClock;
        item.clock = message.clock;
        immediate_.push_back(std::move(item));
        break;
      }
      case Kind::kViewer: {
        ReceivedItem item;
        item.type = ReceivedItem::Type::kViewer;
        item.viewer = message.viewer;
        // With 10 expected and 13 arriving, 3 messages were lost. The first message has nothing to
        // compare with, and a lower number counts no loss; either way the expectation restarts
        // from the number that came.
        if (nextViewerSequence_ && message.viewer.sequence > *nextViewerSequence_) {
          item.viewerLostBefore = message.viewer.sequence - *nextViewerSequence_;
          figures_.viewerLostMessages += item.viewerLostBefore;
        }
        nextViewerSequence_ = message.viewer.sequence + 1;
        item.values = std::move(frames[2]);
        immediate_.push_back(std::move(item));
        break;
      }
      case Kind::kDescription: {
        ReceivedItem item;
        std::string version;
        const Problem described = ParseDescription(message.json, item.description, version);
        if (described == Problem::kOtherMajor) throw NetError(OtherMajorLine(options_.endpoint, version));
        if (described != Problem::kNone || item.description.source != source_) {
          ++figures_.malformed;
          break;
        }
        TakeDescription(std::move(item), now);
        break;
      }
      default:
        ++figures_.malformed;
        break;
    }
  }
}

void Receiver::TakeDescription(ReceivedItem item, SteadyTime now) {
  item.type = ReceivedItem::Type::kDescription;
  // A stream that ended: its end message may have been lost; the description tells it too.
  if (const std::optional<StreamEnd>& end = item.description.end; end && !options_.viewer) {
    // Reached from both sockets, so order_ can be told of the same end more than once. This must
    // come before the move below, since end refers into the item. A viewer is left out because it
    // takes no blocks into order_.
    order_.End(EndHeader{item.description.streamId, end->blockMessages, end->endSet, end->hostLost, end->deviceDropped},
               end->reason, now);
  }
  immediate_.push_back(std::move(item));
}

void Receiver::TakeRequestsSocket(SteadyTime now) {
  for (int taken = 0; taken < 64; ++taken) {
    std::vector<zmq::message_t> frames = ReceiveAll(sockets_->requests);
    if (frames.empty()) return;
    std::vector<Bytes> views;
    for (const auto& frame : frames) views.push_back(View(frame));
    Message message;
    const Problem problem = ParseMessage(views, message);
    if (problem == Problem::kOtherMajor) Refuse(message);
    if (problem != Problem::kNone) {
      ++figures_.malformed;
      continue;
    }
    switch (message.kind) {
      case Kind::kBlock:
        // On this socket a block must be marked as a repair, the reverse of the rule on the blocks
        // socket.
        if (message.source != source_ || !message.block.repair) {
          ++figures_.malformed;
        } else if (message.block.gone) {
          // The server no longer has this message: only its header is passed on, and the payload
          // frame is not touched.
          order_.Gone(message.block);
        } else {
          order_.Block(message.block, std::move(frames[2]), now);
        }
        break;
      case Kind::kRepairDone: {
        RepairDone done;
        if (ParseRepairDone(message.json, done) != Problem::kNone || done.source != source_) {
          ++figures_.malformed;
          break;
        }
        // What the answer did not bring, the server does not know.
        order_.Unknown(done.streamId, done.firstSequence, done.count);
        break;
      }
      case Kind::kError: {
        ErrorAnswer error;
        if (ParseError(message.json, error) != Problem::kNone) {
          ++figures_.malformed;
          break;
        }
        // Errors that are not about a repair of this source are dropped without being counted.
        if (!error.repair || error.repair->source != source_) break;
        if (error.error == "busy") {
          // A busy server still may have the messages, so the range is put off, by 250 ms when the
          // answer names no time. Other errors give the range up as unknown.
          order_.Busy(error.repair->streamId, error.repair->firstSequence, error.repair->count,
                      std::chrono::milliseconds(error.retryMs.value_or(250)), now);
        } else {
          order_.Unknown(error.repair->streamId, error.repair->firstSequence, error.repair->count);
        }
        break;
      }
      case Kind::kDescription: {
        ReceivedItem item;
        std::string version;
        if (ParseDescription(message.json, item.description, version) != Problem::kNone ||
            item.description.source != source_) {
          ++figures_.malformed;
          break;
        }
        TakeDescription(std::move(item), now);
        break;
      }
      default:
        break;  // a late hello answer
    }
  }
}

void Receiver::TakeMonitors() {
  for (zmq::socket_t* monitor : {&sockets_->requestMonitor, &sockets_->blockMonitor}) {
    while (std::optional<SocketEvent> event = ReadEvent(*monitor)) {
      // Only counted: libzmq connects again by itself, and messages missed meanwhile show up as
      // gaps in the sequence.
      if (event->event == ZMQ_EVENT_DISCONNECTED) ++figures_.disconnects;
      // A server that restarted may refuse this client now.
      if (event->event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
        throw NetError(HandshakeLine(options_.endpoint, *event, options_.keys.has_value()));
      }
    }
  }
}

void Receiver::SendAsks(SteadyTime now) {
  // Viewer messages do not pass through order_, so there is nothing to repair.
  if (options_.viewer) return;
  for (const RepairAsk& ask : order_.Asks(now)) {
    Request repair;
    repair.kind = RequestKind::kRepair;
    repair.source = source_;
    repair.streamId = ask.streamId;
    repair.firstSequence = ask.firstSequence;
    repair.count = ask.count;
    // A full queue to the server: the ask is made again at half the wait.
    if (sockets_->requests.send(Frame(ToJson(repair)), zmq::send_flags::dontwait)) ++figures_.repairRequests;
  }
}

// Returns the next item, or nothing once the timeout has passed; NetError can come out of it while
// messages are taken in. The deadline is looked at only after both queues, so an item already held
// is delivered even with a timeout of zero.
std::optional<ReceivedItem> Receiver::Next(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    const auto now = SteadyClock::now();
    if (!immediate_.empty()) {
      ReceivedItem item = std::move(immediate_.front());
      immediate_.pop_front();
      return item;
    }
    if (std::optional<OrderedItem> ordered = order_.Pop(now)) {
      if (ordered->type == OrderedItem::Type::kLost) {
        // With a known header the loss is one message of header.count sets. Otherwise it is a
        // range: fromSet 100, toSet 150 and hostSets 10 give 40 sets, as those the host lost are
        // not the network's.
        figures_.networkLostMessages += ordered->headerKnown ? 1 : ordered->messages;
        figures_.networkLostSets += ordered->headerKnown ? ordered->header.count
                                                         : static_cast<std::uint64_t>(ordered->toSet - ordered->fromSet) -
                                                               ordered->hostSets;
      }
      ReceivedItem item;
      item.type = ReceivedItem::Type::kOrdered;
      item.ordered = std::move(*ordered);
      return item;
    }
    SendAsks(now);
    // A silent source: ask how it stands (an end whose message was lost is told so).
    if (now - lastBlocksMessage_ > std::chrono::seconds(1) && now - lastDescribe_ > std::chrono::seconds(1)) {
      // lastDescribe_ is part of the condition, so a source that stays silent is asked about once
      // a second and not on every turn of the loop.
      Request describe;
      describe.kind = RequestKind::kDescribe;
      describe.source = source_;
      (void)sockets_->requests.send(Frame(ToJson(describe)), zmq::send_flags::dontwait);
      lastDescribe_ = now;
    }
    if (now >= deadline) return std::nullopt;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (std::optional<SteadyTime> next = order_.NextDeadline()) {
      // The cast drops fractions, so the wait could end just before the deadline and find nothing
      // due; with 1 ms added, 2.6 ms becomes 3.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                                std::chrono::milliseconds(1));
    }
    zmq::pollitem_t items[] = {{sockets_->blocks.handle(), 0, ZMQ_POLLIN, 0},
                               {sockets_->requests.handle(), 0, ZMQ_POLLIN, 0},
                               {sockets_->requestMonitor.handle(), 0, ZMQ_POLLIN, 0},
                               {sockets_->blockMonitor.handle(), 0, ZMQ_POLLIN, 0}};
    // A deadline already past can make the wait negative, which poll takes as waiting without end,
    // hence the floor of 0.
    zmq::poll(items, std::size(items), std::max(wait, std::chrono::milliseconds(0)));
    // Read again, because the poll may have slept: with the earlier time, arrivals would be dated
    // before they came.
    const auto arrived = SteadyClock::now();
    // Monitors go first, so that a refusal is raised before more messages are taken in.
    if (items[2].revents || items[3].revents) TakeMonitors();
    if (items[0].revents & ZMQ_POLLIN) TakeBlocksSocket(arrived);
    if (items[1].revents & ZMQ_POLLIN) TakeRequestsSocket(arrived);
  }
}

}  // namespace orvex::net
