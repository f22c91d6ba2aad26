// `orvex acquire --from tcp://HOST:PORT[/SOURCE]`: records a remote source of `orvex serve` into
// any format acquire writes, on the same timeline as a local recording, the sets lost between
// hosts as gaps of their own.
#pragma once

#include <string>
#include <vector>

#include "acquisition.h"

namespace orvex::tool {

struct RemoteOptions {
  std::vector<std::string> from;  // tcp://HOST:PORT[/SOURCE], one per remote source
  bool withDevices = false;       // the local devices of AcquireOptions::sources are recorded too
  std::string keyFile;        // this client's secret key
  std::string serverKeyFile;  // the server's public key
  double repairWaitSeconds = 2.0;
};

// Every remote source (and with `withDevices` the local devices) into one recording. Exit status
// as RunAcquire's; 1 also when a server does not answer or refuses this client.
int RunAcquireFrom(const AcquireOptions& options, const RemoteOptions& remote);

}  // namespace orvex::tool
