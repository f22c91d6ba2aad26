/*
 * Answers ZAP requests on a REP socket of its own, so that connections are accepted or refused
 * before data flows. The constructor binds the socket and starts one thread; Run on that thread
 * takes a request apart, checks the CURVE key against the allowed folder, then the connection
 * limit of the domain, and replies. The live connection counts are only read here and belong to
 * the caller, so they must outlive the handler. The stop flag and the count of refusals are the
 * state shared between threads.
 */
#include "zap_handler.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "curve_keys.h"

namespace orvex::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The allowed keys, read again when the folder's modification time changes.
class AllowedKeys {
 public:
  explicit AllowedKeys(std::string folder) : folder_(std::move(folder)) {}

  bool Allows(const BinaryKey& key) {
    Refresh();
    return keys_.contains(key);
  }

 private:
  // A missing folder has the stamp -1 and allows no key. That is also the first value of stamp_,
  // so loaded_ tells "not read yet" from "read, and missing".
  void Refresh() {
    struct stat info {};
    const bool present = ::stat(folder_.c_str(), &info) == 0;
    const std::int64_t stamp = present ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                             info.st_mtim.tv_nsec
                                       : -1;
    if (loaded_ && stamp == stamp_) return;
    std::string skipped;
    keys_ = present ? LoadAllowedKeys(folder_, skipped) : std::set<BinaryKey>{};
    stamp_ = stamp;
    loaded_ = true;
  }

  std::string folder_;
  std::set<BinaryKey> keys_;
  std::int64_t stamp_ = -1;
  bool loaded_ = false;
};

struct Verdict {
  const char* status;
  std::string text;
};

}  // namespace

ZapHandler::ZapHandler(zmq::context_t& context, ZapPolicy policy, const std::atomic<int>& blockConnections,
                       const std::atomic<int>& requestConnections, std::function<void(const std::string&)> say)
    : socket_(context, zmq::socket_type::rep),
      policy_(std::move(policy)),
      blockConnections_(blockConnections),
      requestConnections_(requestConnections),
      say_(std::move(say)) {
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind("inproc://zeromq.zap.01");
  // Started last, when the socket is bound and the members that Run uses are set. From here on the
  // socket belongs to this thread, as ZeroMQ sockets must not be used by two threads at once.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orvex-zap");
    Run();
  });
}

ZapHandler::~ZapHandler() {
  // Run sees the flag after its poll of at most 100 ms; the join keeps the socket alive until
  // then.
  stop_.store(true);
  thread_.join();
}

void ZapHandler::Run() {
  AllowedKeys allowed(policy_.allowFolder);
  std::map<std::string, SteadyClock::time_point> lastSaid;
  while (!stop_.load()) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
    std::vector<zmq::message_t> frames;
    for (bool more = true; more;) {
      zmq::message_t frame;
      if (!socket_.recv(frame, zmq::recv_flags::none)) break;
      more = frame.more();
      frames.push_back(std::move(frame));
    }
    // version, request id, domain, address, identity, mechanism, credentials...
    if (frames.size() < 6) continue;  // not a ZAP request: libzmq never sends one
    const std::string domain = frames[2].to_string();
    const std::string address = frames[3].to_string();
    const std::string mechanism = frames[5].to_string();
    Verdict verdict{"200", "OK"};
    if (policy_.curve) {
      BinaryKey key{};
      // The size must match exactly, which keeps the copy below within the key.
      const bool hasKey = mechanism == "CURVE" && frames.size() >= 7 && frames[6].size() == key.size();
      if (hasKey) std::memcpy(key.data(), frames[6].data(), key.size());
      if (!hasKey || !allowed.Allows(key)) {
        verdict = {"400", hasKey ? "the client key " + EncodeKey(key) + " is not in " + policy_.allowFolder
                                 : "no CURVE key"};
      }
    }
    // Checked only while the verdict is still a yes, so a key refusal keeps its own text. With a
    // limit of 3, two live connections let another in and three refuse it.
    if (verdict.status[0] == '2' && domain == kBlocksDomain && policy_.maxBlockConnections > 0 &&
        blockConnections_.load() >= policy_.maxBlockConnections) {
      verdict = {"500", "already " + std::to_string(policy_.maxBlockConnections) + " subscribers (--max-subscribers)"};
    }
    if (verdict.status[0] == '2' && domain == kRequestsDomain && policy_.maxRequestConnections > 0 &&
        requestConnections_.load() >= policy_.maxRequestConnections) {
      verdict = {"500", "already " + std::to_string(policy_.maxRequestConnections) + " request connections"};
    }
    if (verdict.status[0] != '2') {
      refused_.fetch_add(1, std::memory_order_relaxed);
      const auto now = SteadyClock::now();
      auto said = lastSaid.find(address);
      // Refusals of one address at 0.0, 0.4 and 1.2 s are all counted, but only the first and last
      // are said.
      if (said == lastSaid.end() || now - said->second > std::chrono::seconds(1)) {
        if (say_) say_("refused a connection from " + address + ": " + verdict.text);
        lastSaid[address] = now;
        // Keeps the map from growing with the number of addresses seen.
        if (lastSaid.size() > 1024) lastSaid.clear();
      }
    }
    const std::string userId = verdict.status[0] == '2' ? address : "";
    // A REP socket must answer before it can receive again. Version and request id go back
    // unchanged, so that the asker can match the reply.
    socket_.send(zmq::buffer(frames[0].to_string()), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(frames[1].to_string()), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(std::string(verdict.status)), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(verdict.text), zmq::send_flags::sndmore);
    socket_.send(zmq::buffer(userId), zmq::send_flags::sndmore);
    socket_.send(zmq::message_t(), zmq::send_flags::none);
  }
}

}  // namespace orvex::net
