// The tool's smaller network commands: `orvex keygen` (a CURVE key pair as certificate files)
// and `orvex list --from` (a server's sources), and the client keys every receiving command takes.
#pragma once

#include <optional>
#include <string>

#include "receiver.h"

namespace orvex::tool {

// --key and --server-key of a receiving command: both or neither. Throws UsageError.
std::optional<net::ClientKeys> ClientKeys(const std::string& keyFile, const std::string& serverKeyFile);

// Writes NAME.key and NAME.key_secret. Exit status 0, 1 when a file cannot be written.
int RunKeygen(const std::string& base, bool force);

// One line per source of the server at `endpoint`. Exit status 0, 1 when the server does not
// answer or refuses, 2 for a bad endpoint.
int RunRemoteList(const std::string& endpoint, const std::string& keyFile, const std::string& serverKeyFile);

}  // namespace orvex::tool
