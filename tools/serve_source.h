// One served device: its stream read in blocks of about 20 ms, straight into the messages the
// server publishes, with the losses the library counts and the host's clock state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "device_setup.h"
#include "stream_server.h"

namespace orvex::tool {

// Sets per block message: about 20 ms at the rate.
std::uint32_t BlockSets(double rate);

struct ServedDevice {
  int index = 0;
  bool simulated = false;
  std::vector<int> channels;
  double rate = 0.0;
  net::Description description;  // the facts; source, stream id and revision are the publisher's
};

// What a source's thread reports when it ends.
struct ServedEnd {
  bool failed = false;
  std::string text;  // why the stream ended
};

// Streams `device` and publishes it until `stop` or a failure; always ends the stream.
// `stopText` says why a stop came ("stopped by SIGTERM").
ServedEnd ServeDevice(const ServedDevice& device, net::SourcePublisher& publisher, const std::atomic<bool>& stop,
                      const std::function<std::string()>& stopText);

}  // namespace orvex::tool
