// ZeroMQ's socket monitor, read without blocking: connections made, refused and lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zmq.hpp>

namespace orvex::net {

struct SocketEvent {
  std::uint16_t event = 0;  // ZMQ_EVENT_*
  std::uint32_t value = 0;  // the file descriptor, an error number, or a ZAP status code
  std::string endpoint;
};

// A PAIR socket that receives `events` of `socket` (which stays the caller's).
zmq::socket_t MonitorSocket(zmq::context_t& context, zmq::socket_t& socket, int events);

// The next event, if one is there.
std::optional<SocketEvent> ReadEvent(zmq::socket_t& monitor);

// What a client was told when a server refused its connection: the ZAP status of the handshake.
std::string RefusalText(std::uint32_t zapStatus);

}  // namespace orvex::net
