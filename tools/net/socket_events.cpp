/*
 * Hands out a ZeroMQ socket's connection events one at a time, over an inproc PAIR that
 * MonitorSocket sets up and ReadEvent polls, and turns the status of a refused handshake into a
 * line for the user.
 */
#include "socket_events.h"

#include <atomic>
#include <cstring>

namespace orvex::net {

zmq::socket_t MonitorSocket(zmq::context_t& context, zmq::socket_t& socket, int events) {
  // The counter is atomic and shared by the whole process, so no two monitors get the same
  // address.
  static std::atomic<unsigned> next{0};
  const std::string address = "inproc://orvex-monitor-" + std::to_string(next.fetch_add(1));
  if (zmq_socket_monitor(socket.handle(), address.c_str(), events) != 0) throw zmq::error_t();
  zmq::socket_t monitor(context, zmq::socket_type::pair);
  monitor.set(zmq::sockopt::linger, 0);
  monitor.connect(address);
  return monitor;
}

std::optional<SocketEvent> ReadEvent(zmq::socket_t& monitor) {
  zmq::message_t head;
  if (!monitor.recv(head, zmq::recv_flags::dontwait)) return std::nullopt;
  SocketEvent event;
  // The first frame is packed, a 16-bit event then a 32-bit value at offset 2, hence memcpy; a
  // shorter frame leaves both at zero.
  if (head.size() >= 6) {
    std::memcpy(&event.event, head.data(), 2);
    std::memcpy(&event.value, static_cast<const char*>(head.data()) + 2, 4);
  }
  while (head.more()) {
    zmq::message_t part;
    if (!monitor.recv(part, zmq::recv_flags::none)) break;
    event.endpoint = part.to_string();
    head = std::move(part);
  }
  return event;
}

std::string RefusalText(std::uint32_t zapStatus) {
  if (zapStatus == 400) return "the server refused this client's key (it is not among the allowed keys)";
  if (zapStatus == 500) return "the server refused the connection: it has as many subscribers as it takes";
  return "the server refused the connection (status " + std::to_string(zapStatus) + ")";
}

}  // namespace orvex::net
