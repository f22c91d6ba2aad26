// The baseline of the network benchmark: a bare ZeroMQ publisher and subscriber moving the same
// bytes in the same message sizes at the same pace as orvex serve, with nothing of ours.
//
//   zmq_pair_bench pub ENDPOINT STREAMS MESSAGE_BYTES MESSAGES_PER_SECOND SECONDS
//   zmq_pair_bench sub ENDPOINT STREAM SECONDS
//
// The publisher binds ENDPOINT and sends, for each of STREAMS topics ("s0", "s1", ...), a paced
// message of MESSAGE_BYTES whose first 24 bytes are its stream, sequence number and send time
// (CLOCK_REALTIME ns). A subscriber takes one topic for SECONDS and prints one JSON line: messages
// and bytes received, messages lost (sequence gaps), latency (send to arrival) median and 99th
// percentile in microseconds.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

namespace {

std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int Publish(const std::string& endpoint, int streams, std::size_t bytes, double perSecond, double seconds) {
  zmq::context_t context(1);
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::sndhwm, 64);  // as orvex serve's
  publisher.bind(endpoint);
  std::vector<std::uint8_t> payload(bytes, 0x5A);
  const auto interval = std::chrono::duration<double>(1.0 / perSecond);
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);  // subscribers join
  std::this_thread::sleep_until(start);
  for (std::uint64_t sequence = 0;; ++sequence) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * sequence);
    if (due - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    for (int stream = 0; stream < streams; ++stream) {
      const std::string topic = "s" + std::to_string(stream);
      zmq::message_t message(payload.size());
      std::memcpy(message.data(), payload.data(), payload.size());
      const std::int64_t sent = RealtimeNs();
      const std::uint64_t header[3] = {static_cast<std::uint64_t>(stream), sequence, static_cast<std::uint64_t>(sent)};
      std::memcpy(message.data(), header, sizeof header);
      publisher.send(zmq::buffer(topic), zmq::send_flags::sndmore);
      publisher.send(message, zmq::send_flags::dontwait);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}

int Subscribe(const std::string& endpoint, int stream, double seconds) {
  zmq::context_t context(1);
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::rcvhwm, 64);
  subscriber.set(zmq::sockopt::subscribe, "s" + std::to_string(stream));
  subscriber.connect(endpoint);
  std::uint64_t messages = 0, bytes = 0, lost = 0;
  std::int64_t expected = -1;
  std::int64_t firstArrival = 0, lastArrival = 0;
  std::uint64_t firstBytes = 0;
  std::vector<double> latencyUs;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
    zmq::message_t topic, message;
    (void)subscriber.recv(topic);
    (void)subscriber.recv(message);
    const std::int64_t arrived = RealtimeNs();
    std::uint64_t header[3] = {};
    if (message.size() < sizeof header) continue;
    std::memcpy(header, message.data(), sizeof header);
    if (expected >= 0 && static_cast<std::int64_t>(header[1]) > expected) lost += header[1] - expected;
    expected = static_cast<std::int64_t>(header[1]) + 1;
    if (messages == 0) {
      firstArrival = arrived;
      firstBytes = message.size();
    }
    lastArrival = arrived;
    ++messages;
    bytes += message.size();
    latencyUs.push_back(static_cast<double>(arrived - static_cast<std::int64_t>(header[2])) / 1000.0);
  }
  std::sort(latencyUs.begin(), latencyUs.end());
  auto at = [&](double fraction) {
    return latencyUs.empty() ? 0.0 : latencyUs[std::min(latencyUs.size() - 1, static_cast<std::size_t>(fraction * latencyUs.size()))];
  };
  // Bytes per second between the first message and the last, as they arrived.
  const double span = static_cast<double>(lastArrival - firstArrival) / 1e9;
  const double perSecond = span > 0 ? static_cast<double>(bytes - firstBytes) / span : 0.0;
  std::printf("{\"messages\": %llu, \"bytes\": %llu, \"bytes_per_second\": %.1f, \"lost_messages\": %llu, "
              "\"latency_median_us\": %.1f, \"latency_p99_us\": %.1f}\n",
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes), perSecond,
              static_cast<unsigned long long>(lost), at(0.5), at(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pub" && argc == 7) {
    return Publish(argv[2], std::stoi(argv[3]), std::stoul(argv[4]), std::stod(argv[5]), std::stod(argv[6]));
  }
  if (mode == "sub" && argc == 5) return Subscribe(argv[2], std::stoi(argv[3]), std::stod(argv[4]));
  std::fprintf(stderr,
               "usage: zmq_pair_bench pub ENDPOINT STREAMS MESSAGE_BYTES MESSAGES_PER_SECOND SECONDS\n"
               "       zmq_pair_bench sub ENDPOINT STREAM SECONDS\n");
  return 2;
}
