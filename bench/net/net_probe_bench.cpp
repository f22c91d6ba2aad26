// The latency probe of the network benchmark: a receiver (tools/net, as orvex acquire --from
// uses it) on one source of a server for SECONDS, printing one JSON line: blocks and sets
// received, sets lost by cause (network, host, device), messages repaired, and the latency from a
// block's stamp (its first set's sampling instant) to its arrival here, median and 99th
// percentile, in microseconds; also from its last set's instant.
//
//   net_probe_bench tcp://HOST:PORT/SOURCE SECONDS
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "net_error.h"
#include "receiver.h"

namespace {

// Wall-clock time rather than steady time, because the result is subtracted from block stamps. If
// the stamps come from another machine, any offset between the two clocks goes straight into the
// latencies.
std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double At(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex::net;
  if (argc != 3) {
    std::fprintf(stderr, "usage: net_probe_bench tcp://HOST:PORT/SOURCE SECONDS\n");
    return 2;
  }
  std::string problem;
  std::optional<Endpoint> endpoint = ParseEndpoint(argv[1], problem);
  if (!endpoint) {
    std::fprintf(stderr, "net_probe_bench: %s\n", problem.c_str());
    return 2;
  }
  try {
    ReceiverOptions options;
    options.endpoint = *endpoint;
    Receiver receiver(options);
    double rate = 0.0;
    std::uint64_t blocks = 0, sets = 0, networkSets = 0;
    std::optional<BlockHeader> first, last;
    std::vector<double> firstSetUs, lastSetUs;
    std::int64_t firstArrival = 0, lastArrival = 0;
    std::uint64_t firstBytes = 0, bytes = 0;
    // The steady clock keeps the run's length unaffected by wall-clock adjustments.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[2]));
    while (std::chrono::steady_clock::now() < end) {
      std::optional<ReceivedItem> item = receiver.Next(std::chrono::milliseconds(100));
      if (!item) continue;
      // Until a description arrives the rate stays 0, and blocks received by then enter only the
      // first-set latencies.
      if (item->type == ReceivedItem::Type::kDescription) rate = item->description.sampleRate;
      if (item->type != ReceivedItem::Type::kOrdered) continue;
      const OrderedItem& ordered = item->ordered;
      if (ordered.type == OrderedItem::Type::kLost) {
        // Without a header the loss is the gap in set numbers less the host's share, which is
        // reported separately: 1000 to 1600 with 200 host sets adds 400.
        networkSets += ordered.headerKnown ? ordered.header.count : ordered.toSet - ordered.fromSet - ordered.hostSets;
      }
      if (ordered.type != OrderedItem::Type::kBlock) continue;
      const std::int64_t arrived = RealtimeNs();
      // The first block only opens the time span, so its bytes are later subtracted: 11 blocks of
      // 1,000 bytes over 1 s give 10,000 bytes per second.
      if (blocks == 0) {
        firstArrival = arrived;
        firstBytes = ordered.samples.size();
      }
      lastArrival = arrived;
      bytes += ordered.samples.size();
      ++blocks;
      sets += ordered.header.count;
      if (!first) first = ordered.header;
      last = ordered.header;
      // Subtracted as integers first, since a double cannot hold a present-day nanosecond time
      // exactly.
      firstSetUs.push_back(static_cast<double>(arrived - ordered.header.timeNs) / 1000.0);
      if (rate > 0) {
        // The last set is count - 1 periods after the stamp: 200 sets at 20,000 per second put it
        // 9.95 ms later.
        const double lastSetNs = static_cast<double>(ordered.header.timeNs) + (ordered.header.count - 1) * 1e9 / rate;
        lastSetUs.push_back((static_cast<double>(arrived) - lastSetNs) / 1000.0);
      }
    }
    const ReceiverFigures figures = receiver.Figures();
    // The headers' counters are running totals, so only their growth between the first and last
    // received blocks counts; a single block gives 0.
    const std::uint64_t hostLost = first && last ? last->hostLost - first->hostLost : 0;
    const std::uint64_t deviceDropped = first && last ? last->deviceDropped - first->deviceDropped : 0;
    // Zero with no block or just one, in which case the rate is printed as 0.
    const double span = static_cast<double>(lastArrival - firstArrival) / 1e9;
    std::printf("{\"bytes_per_second\": %.1f, \"blocks\": %llu, \"sets\": %llu, \"network_lost_sets\": %llu, \"host_lost_sets\": %llu, "
                "\"device_dropped_sets\": %llu, \"repaired_messages\": %llu, \"malformed\": %llu, "
                "\"latency_median_us\": %.1f, \"latency_p99_us\": %.1f, \"last_set_latency_median_us\": %.1f, "
                "\"last_set_latency_p99_us\": %.1f}\n",
                span > 0 ? static_cast<double>(bytes - firstBytes) / span : 0.0, static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(sets),
                static_cast<unsigned long long>(networkSets), static_cast<unsigned long long>(hostLost),
                static_cast<unsigned long long>(deviceDropped),
                static_cast<unsigned long long>(figures.repairedMessages),
                static_cast<unsigned long long>(figures.malformed), At(firstSetUs, 0.5), At(firstSetUs, 0.99),
                At(lastSetUs, 0.5), At(lastSetUs, 0.99));
    return 0;
  } catch (const NetError& error) {
    // A network error discards the figures gathered so far: no JSON line, and status 1 where bad
    // arguments give 2.
    std::fprintf(stderr, "net_probe_bench: %s\n", error.what());
    return 1;
  }
}
