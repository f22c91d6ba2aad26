/*
 * Takes the blocks, clocks and descriptions of each source on the caller's thread, passes them
 * over an inproc PUSH/PULL pair to one network thread, and publishes them there on an XPUB socket
 * while keeping recent blocks for repair. SourcePublisher numbers the messages of a stream and
 * counts its losses; Loop owns the sockets and the state per source and per client, so its figures
 * are what it shares under a lock. Requests come in on a ROUTER socket, and a repair becomes a job
 * that SendRepairs works off over several rounds of Run. BeginStream must come first: after
 * EndStream the publishing calls do nothing.
 */
#include "stream_server.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "endpoint.h"
#include "net_error.h"
#include "retained_window.h"
#include "socket_events.h"

namespace orvex::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How many repair requests one client may have answered at a time, and make per second.
constexpr std::size_t kRepairJobsPerPeer = 4;
// Both the refill rate and the size of a client's token bucket: after a second without repair
// requests a client may send 20 at once, then one per 50 ms.
constexpr double kRepairRequestsPerSecond = 20.0;
constexpr std::uint32_t kBusyRetryMs = 250;
// Clients of the requests socket remembered at most, and for how long after their last request.
constexpr std::size_t kMaxPeers = 4096;
constexpr auto kPeerIdle = std::chrono::seconds(60);
// A subscriber's queue at the server: about a second of one source's blocks (50 a second); a
// subscriber further behind misses messages there and repairs them from the window.
constexpr int kSubscriberQueueMessages = 64;

// The generator is shared by the publishers of the process, hence the mutex. Zero is drawn again
// because a fresh RetainedWindow has stream id 0: a description with that id would look like the
// stream already held, and the window would not be set up for it.
std::uint64_t NewStreamId() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}() ^
                                   static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count())};
  std::lock_guard lock(mutex);
  std::uint64_t id = 0;
  while (id == 0) id = generator();
  return id;
}

zmq::message_t Frame(std::string_view text) { return zmq::message_t(text.data(), text.size()); }

template <std::size_t N>
zmq::message_t Frame(const std::array<std::uint8_t, N>& bytes) {
  return zmq::message_t(bytes.data(), bytes.size());
}

// Only points into the frame, so it must not outlive it, nor be used after the frame was sent or
// moved.
Bytes View(const zmq::message_t& frame) { return Bytes(static_cast<const std::uint8_t*>(frame.data()), frame.size()); }

int BoundPort(zmq::socket_t& socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(endpoint.substr(colon + 1));
}

std::string BindAddress(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "tcp://" + (ipv6 ? "[" + host + "]" : host) + ":" + (port == 0 ? std::string("*") : std::to_string(port));
}

// Must run before bind, as ZeroMQ applies these options only to binds made afterwards. The domain
// is what tells the ZAP handler which of the two sockets a connection is for. Without a server
// key, CURVE stays off.
void SetCommon(zmq::socket_t& socket, const ServerOptions& options, const char* domain) {
  socket.set(zmq::sockopt::linger, 1000);
  socket.set(zmq::sockopt::ipv6, options.bindAddress.find(':') != std::string::npos);
  socket.set(zmq::sockopt::heartbeat_ivl, 1000);
  socket.set(zmq::sockopt::heartbeat_timeout, 5000);
  socket.set(zmq::sockopt::zap_domain, domain);
  if (options.serverKey) {
    socket.set(zmq::sockopt::curve_server, true);
    socket.set(zmq::sockopt::curve_secretkey, options.serverKey->secretKey);
  }
}

}  // namespace

// ---------------------------------------------------------------- SourcePublisher

SourcePublisher::SourcePublisher(zmq::context_t& context, const std::string& address, std::uint32_t index,
                                 std::string source)
    : push_(context, zmq::socket_type::push), index_(index), source_(std::move(source)) {
  // The network thread takes messages as they come; should it fall behind, the source waits
  // here, and its device's losses are counted by the library as they happen.
  push_.set(zmq::sockopt::sndhwm, 10000);
  push_.set(zmq::sockopt::linger, 2000);
  push_.connect(address);
}

// Puts the source's index in front of the frames, by which the network thread finds the source. It
// goes in native byte order, since it never leaves the process. The send blocks when the queue is
// full, and the frames are empty afterwards.
void SourcePublisher::Send(std::vector<zmq::message_t> frames) {
  std::array<std::uint8_t, 4> index{};
  std::memcpy(index.data(), &index_, sizeof index_);
  push_.send(zmq::message_t(index.data(), index.size()), zmq::send_flags::sndmore);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    push_.send(frames[i], i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// Overwrites the source, stream id, revision, streaming flag and end that the caller may have set,
// so a description can be reused for the next stream. The description is sent before any block
// because the network thread starts a new window when it sees the new stream id.
void SourcePublisher::BeginStream(Description description) {
  description.source = source_;
  description.streamId = NewStreamId();
  description.revision = 1;
  description.streaming = true;
  description.end.reset();
  description_ = std::move(description);
  streaming_ = true;
  blockSequence_ = viewerSequence_ = clockSequence_ = 0;
  // Sets are counted from 0, so a stream whose first block starts at set 100 reports 100 sets lost
  // at the host.
  previousEnd_ = 0;
  hostLost_ = 0;
  deviceDropped_ = 0;
  // Zero stands for "no clock sent yet" and makes the first PublishBlock send one.
  lastClockNs_ = 0;
  slicer_.emplace(description_.setsPerSlice, description_.channels.size());
  std::vector<zmq::message_t> frames;
  frames.push_back(Frame(Topic(Kind::kDescription, source_)));
  frames.push_back(Frame(ToJson(description_)));
  Send(std::move(frames));
}

// Room for `count` sets of one 4-byte float per channel: 1000 sets of 8 channels take 32000 bytes.
// The size depends on the current description, so call it after BeginStream. The contents are not
// initialised; the caller fills them in.
zmq::message_t SourcePublisher::NewSamples(std::uint32_t count) const {
  return zmq::message_t(std::size_t{4} * count * description_.channels.size());
}

// Sends at most one clock message, then the block, then the viewer slices this block completed.
// Takes over `samples`, which must hold facts.count sets for the channels of the description.
void SourcePublisher::PublishBlock(const BlockFacts& facts, zmq::message_t samples, const ClockState& clock) {
  if (!streaming_) return;
  // Once a second, the clock state that applies from this block on.
  if (lastClockNs_ == 0 || clock.timeNs - lastClockNs_ >= 1'000'000'000) {
    // The interval is measured on the clock state's own time: after one sent at 5.0 s, a block at
    // 5.9 s sends none and a block at 6.0 s does. It goes out ahead of the block it applies to.
    ClockHeader header;
    header.streamId = description_.streamId;
    header.sequence = clockSequence_++;
    header.fromSet = facts.firstSet;
    header.state = clock;
    std::vector<zmq::message_t> frames;
    frames.push_back(Frame(Topic(Kind::kClock, source_)));
    frames.push_back(Frame(Encode(header)));
    Send(std::move(frames));
    lastClockNs_ = clock.timeNs;
  }

  BlockHeader header;
  header.streamId = description_.streamId;
  header.sequence = blockSequence_++;
  header.firstSet = facts.firstSet;
  header.count = facts.count;
  header.channelMask = description_.ChannelMask();
  header.timeNs = facts.timeNs;
  // The end of the block before, so the header alone shows a loss at the host (firstSet beyond
  // previousEnd), while a message lost on the network shows as a gap in the sequence.
  header.previousEnd = previousEnd_;
  // With the previous block ending at set 1000 and this one starting at 1200, 200 is added. A
  // block that starts early adds nothing; without the max, its negative difference would wrap in
  // the unsigned total.
  hostLost_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, facts.firstSet - previousEnd_));
  header.hostLost = hostLost_;
  // Replaced by the latest figure, not added up as hostLost_ is, so facts.deviceDropped has to be
  // a running total.
  header.deviceDropped = deviceDropped_ = facts.deviceDropped;
  header.overwritten = facts.overwritten;
  header.transferErrors = facts.transferErrors;
  header.clockSteps = facts.clockSteps;
  previousEnd_ = header.EndSet();

  // The viewer slices, from the samples before they are handed on.
  std::vector<SliceRun> runs =
      slicer_->Add(static_cast<const float*>(samples.data()), facts.count, facts.firstSet);

  std::vector<zmq::message_t> frames;
  frames.push_back(Frame(Topic(Kind::kBlock, source_)));
  frames.push_back(Frame(Encode(header)));
  frames.push_back(std::move(samples));
  Send(std::move(frames));

  const double rate = description_.sampleRate;
  for (SliceRun& run : runs) {
    ViewerHeader viewer;
    viewer.streamId = description_.streamId;
    viewer.sequence = viewerSequence_++;
    viewer.firstSlice = run.firstSlice;
    viewer.sliceCount = run.sliceCount;
    viewer.channelMask = header.channelMask;
    // Taken from the slicer, since run.firstSlice counts slices of the length it really uses;
    // another length would put the slice at the wrong set.
    viewer.setsPerSlice = slicer_->SetsPerSliceUsed();
    const std::int64_t firstSliceSet = run.firstSlice * viewer.setsPerSlice;
    // Counted back or forward from the block's time, as a slice may begin in an earlier block.
    // Slice 3 of 100 sets starts at set 300; in a block that starts at set 320, at 1000 sets a
    // second, that is 20 ms before facts.timeNs.
    viewer.timeNs = facts.timeNs + static_cast<std::int64_t>(std::llround(
                                       static_cast<double>(firstSliceSet - facts.firstSet) * 1e9 / rate));
    viewer.hostLost = hostLost_;
    viewer.deviceDropped = deviceDropped_;
    std::vector<zmq::message_t> viewerFrames;
    viewerFrames.push_back(Frame(Topic(Kind::kViewer, source_)));
    viewerFrames.push_back(Frame(Encode(viewer)));
    viewerFrames.push_back(zmq::message_t(run.values.data(), run.values.size() * sizeof(float)));
    Send(std::move(viewerFrames));
  }
}

// Sends a clock state at once, without waiting for the second to pass. It applies from the end of
// the last block, and PublishBlock counts its next second from here.
void SourcePublisher::PublishClock(const ClockState& clock) {
  if (!streaming_) return;
  ClockHeader header;
  header.streamId = description_.streamId;
  header.sequence = clockSequence_++;
  header.fromSet = previousEnd_;
  header.state = clock;
  std::vector<zmq::message_t> frames;
  frames.push_back(Frame(Topic(Kind::kClock, source_)));
  frames.push_back(Frame(Encode(header)));
  Send(std::move(frames));
  lastClockNs_ = clock.timeNs;
}

// Ends the stream once; a second call does nothing. As sequences start at 0, blockSequence_ is
// also the number of blocks sent: after sequences 0 to 4 it is 5, so a receiver can tell that the
// last blocks are missing.
void SourcePublisher::EndStream(const std::string& reason) {
  if (!streaming_) return;
  streaming_ = false;
  EndHeader end;
  end.streamId = description_.streamId;
  end.blockMessages = blockSequence_;
  end.endSet = previousEnd_;
  end.hostLost = hostLost_;
  end.deviceDropped = deviceDropped_;
  std::vector<zmq::message_t> frames;
  frames.push_back(Frame(Topic(Kind::kEnd, source_)));
  frames.push_back(Frame(Encode(end)));
  frames.push_back(Frame(reason.substr(0, kMaxReasonLength)));
  Send(std::move(frames));
  // The description says so too, for those who missed the end message or ask later.
  description_.streaming = false;
  description_.end = StreamEnd{end.blockMessages, end.endSet, end.hostLost, end.deviceDropped,
                               reason.substr(0, kMaxReasonLength)};
  // The stream id stays the same, so the network thread keeps the window and the ended stream can
  // still be repaired.
  ++description_.revision;
  std::vector<zmq::message_t> described;
  described.push_back(Frame(Topic(Kind::kDescription, source_)));
  described.push_back(Frame(ToJson(description_)));
  Send(std::move(described));
}

// ---------------------------------------------------------------- the network thread

struct StreamServer::Source {
  std::string id;
  // The parsed form serves hello and the figures; descriptionJson is the text as published, sent
  // unchanged to a client that asks. While that text is empty, the source is left out of hello and
  // counts as unknown in requests.
  Description description;
  std::string descriptionJson;
  RetainedWindow window;
  std::uint64_t nextSequence = 0;
  std::uint64_t sets = 0;
  std::uint64_t hostLost = 0;
  std::uint64_t deviceDropped = 0;

  Source(std::uint64_t retainSets, std::size_t retainBytes) : window(retainSets, retainBytes) {}
};

// Progress of one repair request. `done` counts the sequences dealt with, whether sent, gone or
// unknown, so firstSequence + done is the next one and a job can stop at a full queue and go on
// later. The source is kept as an index and looked up again each round.
struct RepairJob {
  std::uint32_t source = 0;
  std::uint64_t streamId = 0;
  std::uint64_t firstSequence = 0;
  std::uint32_t count = 0;
  std::uint32_t done = 0;
  RepairDone summary;
};

// What is remembered of a client of the requests socket, found by its ROUTER identity. Its token
// bucket starts full, so a new client may ask for repair right away.
struct StreamServer::Peer {
  std::deque<RepairJob> jobs;
  double tokens = kRepairRequestsPerSecond;
  SteadyClock::time_point refilled = SteadyClock::now();
  SteadyClock::time_point lastSeen = SteadyClock::now();
};

// Works on the network thread once Run has begun; ZeroMQ sockets must not be used by two threads
// at a time. Other threads may call only Figures, which copies the last snapshot.
class StreamServer::Loop {
 public:
  Loop(StreamServer& server, zmq::socket_t publish, zmq::socket_t requests, zmq::socket_t sources,
       zmq::socket_t publishMonitor, zmq::socket_t requestMonitor)
      : server_(server),
        publish_(std::move(publish)),
        requests_(std::move(requests)),
        sources_(std::move(sources)),
        publishMonitor_(std::move(publishMonitor)),
        requestMonitor_(std::move(requestMonitor)) {}

  void Run();
  ServerFigures Figures() const {
    std::lock_guard lock(figuresMutex_);
    return figures_;
  }

 private:
  void TakeFromSource();
  void TakeSubscription();
  void TakeRequest();
  void Answer(const std::string& identity, std::vector<zmq::message_t> frames);
  void AnswerError(const std::string& identity, const std::string& error, const std::string& request,
                   const std::string& detail, std::optional<std::uint32_t> retryMs = std::nullopt,
                   const Request* repair = nullptr);
  void StartRepair(const std::string& identity, Peer& peer, const Request& request);
  bool SendRepairs();  // whether a client's queue was full
  void TakeEvents(zmq::socket_t& monitor, std::set<std::uint32_t>& live, std::atomic<int>& count);
  void UpdateFigures();
  Source* FindSource(const std::string& id);
  std::string HelloJson();

  StreamServer& server_;
  zmq::socket_t publish_;
  zmq::socket_t requests_;
  zmq::socket_t sources_;
  zmq::socket_t publishMonitor_;
  zmq::socket_t requestMonitor_;
  std::map<std::uint32_t, std::unique_ptr<Source>> sourceByIndex_;
  std::map<std::string, Peer> peers_;
  std::map<std::string, int> subscriptions_;  // topic -> subscribers
  std::set<std::uint32_t> publishConnections_;
  std::set<std::uint32_t> requestConnections_;
  std::uint64_t badRequests_ = 0;
  std::uint64_t repairsAnswered_ = 0;
  std::uint64_t busyAnswers_ = 0;
  SteadyClock::time_point figuresAt_;
  // Guards figures_ alone; the other members belong to the network thread and need no lock.
  mutable std::mutex figuresMutex_;
  ServerFigures figures_;
};

StreamServer::Source* StreamServer::Loop::FindSource(const std::string& id) {
  for (auto& [index, source] : sourceByIndex_) {
    if (source->id == id) return source.get();
  }
  return nullptr;
}

// Reads one whole message, or returns when none is waiting. The source is updated first and the
// frames are published after that; a description or block that does not parse is neither kept nor
// published.
void StreamServer::Loop::TakeFromSource() {
  std::vector<zmq::message_t> frames;
  for (bool more = true; more;) {
    zmq::message_t frame;
    if (!sources_.recv(frame, zmq::recv_flags::dontwait)) return;
    more = frame.more();
    frames.push_back(std::move(frame));
  }
  // The source's index, then the frames to publish; made by SourcePublisher, so well formed.
  if (frames.size() < 3 || frames[0].size() != 4) return;
  std::uint32_t index = 0;
  std::memcpy(&index, frames[0].data(), sizeof index);
  std::optional<ParsedTopic> topic = ParseTopic(View(frames[1]));
  if (!topic) return;
  // The first message of an index creates its source and takes the id from the topic. The window
  // keeps no set count until the description brings the sample rate.
  auto& slot = sourceByIndex_[index];
  if (!slot) {
    const ServerOptions& options = server_.options_;
    slot = std::make_unique<Source>(0, options.retainBytes);
    slot->id = topic->source;
  }
  Source& source = *slot;
  switch (topic->kind) {
    case Kind::kDescription: {
      std::string version;
      Description description;
      if (ParseDescription(frames[2].to_string_view(), description, version) != Problem::kNone) return;
      // Only a new stream replaces the window and resets the counts. A further revision of the
      // same stream, such as the one EndStream sends, keeps the samples available for repair.
      if (description.streamId != source.window.StreamId()) {
        // The time to retain, in sets: 10 seconds at 2000 sets a second is 20000. At least 1,
        // whatever the rate.
        const auto retainSets = static_cast<std::uint64_t>(
            std::max(1.0, server_.options_.retainSeconds * description.sampleRate));
        source.window = RetainedWindow(retainSets, server_.options_.retainBytes);
        source.window.Restart(description.streamId);
        source.nextSequence = 0;
        source.sets = source.hostLost = source.deviceDropped = 0;
      }
      source.description = description;
      source.descriptionJson = frames[2].to_string();
      break;
    }
    case Kind::kBlock: {
      BlockHeader header;
      if (frames.size() != 4 || Parse(View(frames[2]), header) != Problem::kNone) return;
      // Must come before the sends below: sending empties the frame, while the window's copy taken
      // here goes on sharing the buffer.
      source.window.Add(header, frames[3]);
      source.nextSequence = header.sequence + 1;
      source.sets += header.count;
      source.hostLost = header.hostLost;
      source.deviceDropped = header.deviceDropped;
      break;
    }
    default:
      break;
  }
  // A subscriber whose queue is full misses the message here; it repairs it from the window.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // The loop starts at 1, so the index frame stays in the process and subscribers get the topic
    // first, which is what their subscriptions are matched against.
    const bool last = i + 1 == frames.size();
    (void)publish_.send(frames[i], last ? zmq::send_flags::dontwait : zmq::send_flags::sndmore | zmq::send_flags::dontwait);
  }
}

// Reads the subscriptions that XPUB hands up: the first byte is 1 to subscribe and 0 to
// unsubscribe, the rest is the topic. The counts rely on xpub_verboser, which passes on repeated
// ones too; by default two subscribers to a topic would show as one.
void StreamServer::Loop::TakeSubscription() {
  zmq::message_t message;
  while (publish_.recv(message, zmq::recv_flags::dontwait)) {
    if (message.size() < 1) continue;
    const auto* bytes = static_cast<const char*>(message.data());
    const std::string topic(bytes + 1, message.size() - 1);
    int& count = subscriptions_[topic];
    count += bytes[0] == 1 ? 1 : -1;
    // Also removes the -1 that an unsubscribe leaves for a topic not in the map. `count` refers
    // into the map and must not be used past this line.
    if (count <= 0) subscriptions_.erase(topic);
    if (subscriptions_.size() > 100000) subscriptions_.clear();  // hostile subscribers: forget
  }
}

// The identity frame tells the ROUTER which client to send to and is taken off on the way, so the
// client's message starts with the topic.
void StreamServer::Loop::Answer(const std::string& identity, std::vector<zmq::message_t> frames) {
  try {
    (void)requests_.send(Frame(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      (void)requests_.send(frames[i], i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  } catch (const zmq::error_t&) {
    // The client has gone (EHOSTUNREACH): nothing to answer.
  }
}

// `repair` is given when a repair request is refused; the range it asked for is then repeated in
// the answer, so the client can tell which request was meant.
void StreamServer::Loop::AnswerError(const std::string& identity, const std::string& error, const std::string& request,
                                     const std::string& detail, std::optional<std::uint32_t> retryMs,
                                     const Request* repair) {
  ErrorAnswer answer{error, request, detail, retryMs, std::nullopt};
  if (repair) answer.repair = RepairAskRange{repair->source, repair->streamId, repair->firstSequence, repair->count};
  std::vector<zmq::message_t> frames;
  frames.push_back(Frame(Topic(Kind::kError)));
  frames.push_back(Frame(ToJson(answer)));
  Answer(identity, std::move(frames));
}

std::string StreamServer::Loop::HelloJson() {
  Hello hello;
  hello.server = server_.options_.serverText;
  hello.host = server_.options_.host;
  hello.publishPort = server_.publishPort_;
  hello.retainSeconds = server_.options_.retainSeconds;
  hello.maxSubscribers = server_.options_.maxSubscribers;
  hello.subscribers = static_cast<int>(publishConnections_.size());
  for (auto& [index, source] : sourceByIndex_) {
    if (source->descriptionJson.empty()) continue;
    const Description& d = source->description;
    hello.sources.push_back(SourceSummary{source->id, d.streamId, d.streaming, d.device, d.channels, d.sampleRate,
                                          source->nextSequence, d.revision});
  }
  return ToJson(hello);
}

// Checks a repair request and queues it; SendRepairs sends the blocks, beginning in the same round
// of Run. A request for another stream is refused because sequences start at 0 in each stream, and
// the same number would name a different block.
void StreamServer::Loop::StartRepair(const std::string& identity, Peer& peer, const Request& request) {
  Source* source = FindSource(request.source);
  if (!source || source->descriptionJson.empty()) {
    AnswerError(identity, "unknown source", "repair", request.source, std::nullopt, &request);
    return;
  }
  if (request.streamId != source->window.StreamId()) {
    AnswerError(identity, "stream ended", "repair", "the source streams " + StreamIdText(source->window.StreamId()),
                std::nullopt, &request);
    return;
  }
  if (peer.jobs.size() >= kRepairJobsPerPeer) {
    ++busyAnswers_;
    AnswerError(identity, "busy", "repair", "at most 4 repair requests at a time", kBusyRetryMs, &request);
    return;
  }
  RepairJob job;
  // The map's key is stored rather than the pointer, so SendRepairs can cope with an index it does
  // not find.
  for (auto& [index, candidate] : sourceByIndex_) {
    if (candidate.get() == source) job.source = index;
  }
  job.streamId = request.streamId;
  job.firstSequence = request.firstSequence;
  job.count = request.count;
  job.summary = RepairDone{source->id, request.streamId, request.firstSequence, request.count, 0, 0, 0};
  peer.jobs.push_back(std::move(job));
}

void StreamServer::Loop::TakeRequest() {
  std::vector<zmq::message_t> frames;
  for (bool more = true; more;) {
    zmq::message_t frame;
    if (!requests_.recv(frame, zmq::recv_flags::dontwait)) break;
    more = frame.more();
    // Every frame is still read, so that the next call starts at a new message. Four are enough to
    // see that there are not exactly two.
    if (frames.size() < 4) frames.push_back(std::move(frame));  // beyond: dropped below
  }
  if (frames.empty()) return;
  const std::string identity = frames[0].to_string();
  Request request;
  // A request is the identity and one JSON frame. With the identity alone there is nothing to
  // answer, and it is only counted.
  if (frames.size() != 2 || ParseRequest(frames[1].to_string_view(), request) != Problem::kNone) {
    ++badRequests_;
    if (frames.size() >= 2) AnswerError(identity, "bad request", "", "see docs/network.md, Requests");
    return;
  }
  // Only a client not yet known triggers this. Those with jobs stay, as erasing them would drop
  // repairs in progress; one erased here starts with a full bucket if it comes back.
  if (peers_.size() >= kMaxPeers && !peers_.contains(identity)) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      it = it->second.jobs.empty() ? peers_.erase(it) : std::next(it);
    }
  }
  Peer& peer = peers_[identity];
  const auto now = SteadyClock::now();
  peer.lastSeen = now;
  // Refills by the time since the last request: 5 tokens after 0.25 s become 5 + 0.25 x 20 = 10,
  // and never more than 20. `refilled` has to move along, or the same time would count twice.
  peer.tokens = std::min(kRepairRequestsPerSecond,
                         peer.tokens + std::chrono::duration<double>(now - peer.refilled).count() * kRepairRequestsPerSecond);
  peer.refilled = now;
  switch (request.kind) {
    case RequestKind::kHello: {
      std::vector<zmq::message_t> answer;
      answer.push_back(Frame(Topic(Kind::kHello)));
      answer.push_back(Frame(HelloJson()));
      Answer(identity, std::move(answer));
      break;
    }
    case RequestKind::kDescribe: {
      Source* source = FindSource(request.source);
      if (!source || source->descriptionJson.empty()) {
        AnswerError(identity, "unknown source", "describe", request.source);
        break;
      }
      std::vector<zmq::message_t> answer;
      answer.push_back(Frame(Topic(Kind::kDescription, source->id)));
      answer.push_back(Frame(source->descriptionJson));
      Answer(identity, std::move(answer));
      break;
    }
    case RequestKind::kRepair:
      if (peer.tokens < 1.0) {
        ++busyAnswers_;
        AnswerError(identity, "busy", "repair", "at most 20 repair requests a second", kBusyRetryMs, &request);
        break;
      }
      // The token is spent even if StartRepair then refuses the request, so refused repairs count
      // towards the rate too.
      peer.tokens -= 1.0;
      StartRepair(identity, peer, request);
      break;
  }
}

// Goes through the clients and sends from each one's oldest job until its queue is full or its
// jobs are done. A full queue ends only that client's turn; the job stays at the front and the
// next round goes on where it stopped.
bool StreamServer::Loop::SendRepairs() {
  bool blocked = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const std::string& identity = it->first;
    Peer& peer = it->second;
    bool gone = false;
    while (!peer.jobs.empty() && !gone) {
      RepairJob& job = peer.jobs.front();
      auto found = sourceByIndex_.find(job.source);
      Source* source = found == sourceByIndex_.end() ? nullptr : found->second.get();
      bool full = false;
      while (job.done < job.count && source) {
        const std::uint64_t sequence = job.firstSequence + job.done;
        // Checked again for each block, since a new stream may have begun after the request was
        // accepted; what is left of the job is then counted as unknown.
        RetainedWindow::Found entry = source->window.StreamId() == job.streamId ? source->window.Find(sequence)
                                                                                : RetainedWindow::Found{};
        if (entry.holding == RetainedWindow::Holding::kUnknown) {
          ++job.summary.unknown;
          ++job.done;
          continue;
        }
        BlockHeader header = entry.header;
        // The flags mark the block as a repair answer. One whose samples have left the window goes
        // out as its header alone, which still tells exactly which sets are lost.
        header.repair = true;
        header.gone = entry.holding == RetainedWindow::Holding::kGone;
        try {
          // Only the identity frame can find the queue full or the client gone, so it is the one
          // sent without waiting. `done` has not moved yet, so after a full queue the same
          // sequence is tried again.
          if (!requests_.send(Frame(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            full = true;
            break;
          }
        } catch (const zmq::error_t&) {
          gone = true;  // the client left
          break;
        }
        (void)requests_.send(Frame(Topic(Kind::kBlock, source->id)), zmq::send_flags::sndmore);
        (void)requests_.send(Frame(Encode(header)), header.gone ? zmq::send_flags::none : zmq::send_flags::sndmore);
        if (!header.gone) {
          zmq::message_t shared;
          // Shares the buffer, because the send empties the message it is given and the window
          // must keep its own for further repairs.
          shared.copy(const_cast<zmq::message_t&>(*entry.samples));
          (void)requests_.send(shared, zmq::send_flags::none);
          ++job.summary.sent;
        } else {
          ++job.summary.gone;
        }
        ++job.done;
      }
      if (full) {
        blocked = true;
        break;
      }
      if (gone) break;
      // Keeps the sums right when the source is not found: of 10 asked with 4 done, 6 become
      // unknown, and sent, gone and unknown still add up to count.
      if (!source) job.summary.unknown += job.count - job.done;
      std::vector<zmq::message_t> done;
      done.push_back(Frame(Topic(Kind::kRepairDone, job.summary.source)));
      done.push_back(Frame(ToJson(job.summary)));
      Answer(identity, std::move(done));
      ++repairsAnswered_;
      peer.jobs.pop_front();
    }
    if (gone) peer.jobs.clear();
    // A client is forgotten only when it has no jobs left and has asked nothing for a minute, by
    // which time its bucket would be full again anyway.
    const bool idle = peer.jobs.empty() && SteadyClock::now() - peer.lastSeen > kPeerIdle;
    it = idle ? peers_.erase(it) : std::next(it);
  }
  return blocked;
}

void StreamServer::Loop::TakeEvents(zmq::socket_t& monitor, std::set<std::uint32_t>& live, std::atomic<int>& count) {
  while (std::optional<SocketEvent> event = ReadEvent(monitor)) {
    if (event->event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) live.insert(event->value);
    if (event->event == ZMQ_EVENT_DISCONNECTED) live.erase(event->value);
  }
  count.store(static_cast<int>(live.size()));
}

// Builds the snapshot without the lock and holds it only to move the result in, so a caller of
// Figures never waits for the whole walk.
void StreamServer::Loop::UpdateFigures() {
  ServerFigures figures;
  figures.subscribers = static_cast<int>(publishConnections_.size());
  figures.badRequests = badRequests_;
  figures.refused = server_.zap_ ? server_.zap_->Refused() : 0;
  figures.repairsAnswered = repairsAnswered_;
  figures.busyAnswers = busyAnswers_;
  for (auto& [index, source] : sourceByIndex_) {
    SourceFigures s;
    s.source = source->id;
    s.streaming = source->description.streaming;
    s.blocks = source->nextSequence;
    s.sets = source->sets;
    s.hostLost = source->hostLost;
    s.deviceDropped = source->deviceDropped;
    // Recorders and viewers are told apart only by the topic they subscribed to; a client with
    // both topics counts in both.
    auto recorders = subscriptions_.find(Topic(Kind::kBlock, source->id));
    auto viewers = subscriptions_.find(Topic(Kind::kViewer, source->id));
    s.recorders = recorders == subscriptions_.end() ? 0 : recorders->second;
    s.viewers = viewers == subscriptions_.end() ? 0 : viewers->second;
    s.retainedBytes = source->window.SampleBytes();
    figures.sources.push_back(std::move(s));
  }
  std::lock_guard lock(figuresMutex_);
  figures_ = std::move(figures);
}

void StreamServer::Loop::Run() {
  zmq::pollitem_t items[] = {
      {sources_.handle(), 0, ZMQ_POLLIN, 0},        {requests_.handle(), 0, ZMQ_POLLIN, 0},
      {publish_.handle(), 0, ZMQ_POLLIN, 0},        {publishMonitor_.handle(), 0, ZMQ_POLLIN, 0},
      {requestMonitor_.handle(), 0, ZMQ_POLLIN, 0},
  };
  bool blocked = false;
  for (;;) {
    const bool stopping = server_.stop_.load();
    // A full client queue raises no event here, as the sockets are polled for input only; the 2 ms
    // wait is what gets SendRepairs to try again soon. At a stop the wait is zero, so the loop
    // lasts only while sources still have messages waiting.
    const auto wait = std::chrono::milliseconds(stopping ? 0 : blocked ? 2 : 100);
    zmq::poll(items, std::size(items), wait);
    // At a stop, what the sources handed in is published first.
    if (stopping && !(items[0].revents & ZMQ_POLLIN)) break;
    if (items[0].revents & ZMQ_POLLIN) {
      // At most 64 messages a round, so that a busy source cannot keep requests and repairs
      // waiting; the rest makes the next poll return at once. The call returns early when nothing
      // is left.
      for (int i = 0; i < 64; ++i) TakeFromSource();
    }
    if (items[1].revents & ZMQ_POLLIN) {
      for (int i = 0; i < 64; ++i) TakeRequest();
    }
    if (items[2].revents & ZMQ_POLLIN) TakeSubscription();
    if (items[3].revents & ZMQ_POLLIN) TakeEvents(publishMonitor_, publishConnections_, server_.blockConnections_);
    if (items[4].revents & ZMQ_POLLIN) TakeEvents(requestMonitor_, requestConnections_, server_.requestConnections_);
    blocked = SendRepairs();
    const auto now = SteadyClock::now();
    if (now - figuresAt_ > std::chrono::milliseconds(100)) {
      UpdateFigures();
      figuresAt_ = now;
    }
  }
  // Once more after the loop, so the last blocks published at a stop are in the figures.
  UpdateFigures();
}

// ---------------------------------------------------------------- StreamServer

StreamServer::StreamServer(ServerOptions options) : options_(std::move(options)), context_(2) {
  // The order matters: the ZAP handler is made before the sockets are bound, so it is there for
  // the first handshake, and the options and monitors are set before bind as well.
  ZapPolicy policy;
  policy.curve = options_.serverKey.has_value();
  policy.allowFolder = options_.allowFolder;
  policy.maxBlockConnections = options_.maxSubscribers;
  policy.maxRequestConnections = 4 * options_.maxSubscribers + 8;
  zap_ = std::make_unique<ZapHandler>(context_, policy, blockConnections_, requestConnections_, options_.say);

  zmq::socket_t requests(context_, zmq::socket_type::router);
  zmq::socket_t publish(context_, zmq::socket_type::xpub);
  SetCommon(requests, options_, kRequestsDomain);
  SetCommon(publish, options_, kBlocksDomain);
  // Makes the ROUTER report a client that has left or whose queue is full. Without it such
  // messages would be dropped in silence, and SendRepairs would count them as sent.
  requests.set(zmq::sockopt::router_mandatory, true);
  requests.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(kMaxRequestLength));
  requests.set(zmq::sockopt::sndhwm, 64);
  publish.set(zmq::sockopt::xpub_verboser, true);
  publish.set(zmq::sockopt::sndhwm, kSubscriberQueueMessages);
  publish.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(1024));  // subscriptions only
  const int events = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED;
  zmq::socket_t publishMonitor = MonitorSocket(context_, publish, events);
  zmq::socket_t requestMonitor = MonitorSocket(context_, requests, events);
  try {
    requests.bind(BindAddress(options_.bindAddress, options_.port));
    // The blocks port is the one after the requests port. With port 0 the system picks both and
    // they need not be neighbours, so clients learn the blocks port from hello.
    publish.bind(BindAddress(options_.bindAddress, options_.port == 0 ? 0 : options_.port + 1));
  } catch (const zmq::error_t& error) {
    throw NetError("cannot listen on " + options_.bindAddress + " port " +
                   (options_.port == 0 ? std::string("(any)") : std::to_string(options_.port) + " and " +
                                                                    std::to_string(options_.port + 1)) +
                   ": " + error.what());
  }
  requestPort_ = BoundPort(requests);
  publishPort_ = BoundPort(publish);

  zmq::socket_t sources(context_, zmq::socket_type::pull);
  sources.set(zmq::sockopt::rcvhwm, 10000);
  sources.set(zmq::sockopt::linger, 0);
  static std::atomic<unsigned> serverNumber{0};
  sourcesAddress_ = "inproc://orvex-sources-" + std::to_string(serverNumber.fetch_add(1));
  sources.bind(sourcesAddress_);
  // The sockets are handed over here, before the thread starts, and this thread does not touch
  // them again.
  loop_ = std::make_unique<Loop>(*this, std::move(publish), std::move(requests), std::move(sources),
                                 std::move(publishMonitor), std::move(requestMonitor));
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orvex-net");
    loop_->Run();
  });
}

// Stop, then join, then close the sockets by destroying the loop, and the ZAP handler last. The
// thread notices the stop within one poll wait. Publishers from AddSource must be destroyed before
// the server: their sockets belong to context_, whose end waits until every socket is closed.
StreamServer::~StreamServer() {
  stop_.store(true);
  thread_.join();
  loop_.reset();
  zap_.reset();
}

// Uses the port really bound, so the address is right even when port 0 was asked for.
std::string StreamServer::RequestEndpoint() const {
  Endpoint endpoint{options_.bindAddress, requestPort_, {}};
  return endpoint.ZmqAddress();
}

std::string StreamServer::PublishEndpoint() const {
  Endpoint endpoint{options_.bindAddress, publishPort_, {}};
  return endpoint.ZmqAddress();
}

// Each call gets a new index, even for an id used before. The publisher's socket must not be used
// by two threads at a time, so give each source thread its own.
std::unique_ptr<SourcePublisher> StreamServer::AddSource(const std::string& sourceId) {
  if (!IsSourceId(sourceId)) throw NetError("source id '" + sourceId + "': allows 1 to 64 of A-Z a-z 0-9 . _ - : / @ +");
  return std::make_unique<SourcePublisher>(context_, sourcesAddress_, sourceCount_++, sourceId);
}

ServerFigures StreamServer::Figures() const { return loop_->Figures(); }

}  // namespace orvex::net
