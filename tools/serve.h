// `orvex serve`: opens local devices, configures them as `orvex acquire` does, streams them and
// publishes every stamped block over the network (docs/network.md) until SIGINT or SIGTERM.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acquisition.h"

namespace orvex::tool {

struct ServeOptions {
  AcquireOptions device;          // the settings of acquire that are not a source's (calibration, counting, ...)
  // The sources as the command line gives them (SourceOptions); with `everyDevice` (no --device)
  // the one entry is what every device that opens gets, its index aside.
  std::vector<SourceSettings> settings{SourceSettings{}};
  bool everyDevice = true;
  std::vector<std::string> sources;  // source ids, one per device; empty: HOST/INDEX
  std::string bind = "127.0.0.1";
  int port = 5710;                // 0: chosen by the system
  double retainSeconds = 10.0;
  int maxSubscribers = 32;
  std::string keyFile;            // the server's secret key: CURVE
  std::string allowFolder;        // the clients' public keys
  bool insecure = false;          // another address than loopback without CURVE
  std::optional<double> durationSeconds;
};

// The problem with options that can be judged before any device opens (empty when none).
std::string ServeOptionsProblem(const ServeOptions& options);

// Exit status: 0 served until stopped, 1 a failure (no device opens, a device failed, the
// address cannot be bound), 2 a bad argument.
int RunServe(const ServeOptions& options);

}  // namespace orvex::tool
