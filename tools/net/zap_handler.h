// The ZAP handler (ZeroMQ's authentication protocol, RFC 27) of a server: every connection to
// its sockets is judged here before it may receive anything. With CURVE, a client's public key
// must be one of the *.key files of the allowed folder (read again when the folder changes); the
// blocks socket also refuses connections beyond the subscriber limit. cppzmq has no handler of
// its own: this one runs on its own thread, on the server's context.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace orvex::net {

// The ZAP domains of the two sockets, so that the handler knows which one asks.
constexpr const char* kRequestsDomain = "orvex.requests";
constexpr const char* kBlocksDomain = "orvex.blocks";

struct ZapPolicy {
  bool curve = false;           // connections must come with an allowed CURVE key
  std::string allowFolder;      // with curve: the clients' public keys
  int maxBlockConnections = 0;  // on the blocks socket; 0 for no limit
  int maxRequestConnections = 0;
};

class ZapHandler {
 public:
  // Binds inproc://zeromq.zap.01 on `context` (before the server's sockets bind) and starts the
  // thread. `say` gets one line per refused connection (at most one a second per address).
  // `blockConnections` / `requestConnections`: the live connections of each socket now.
  ZapHandler(zmq::context_t& context, ZapPolicy policy, const std::atomic<int>& blockConnections,
             const std::atomic<int>& requestConnections, std::function<void(const std::string&)> say);
  ~ZapHandler();
  ZapHandler(const ZapHandler&) = delete;
  ZapHandler& operator=(const ZapHandler&) = delete;

  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void Run();

  zmq::socket_t socket_;
  ZapPolicy policy_;
  const std::atomic<int>& blockConnections_;
  const std::atomic<int>& requestConnections_;
  std::function<void(const std::string&)> say_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

}  // namespace orvex::net
