/*
 * Implements key generation and the remote source list, and loads the key files for commands that
 * receive. Results of the list go to standard output, while messages go to standard error through
 * Say. Bad arguments and failures at run time end in different exit statuses: ClientKeys throws
 * UsageError for the former, and RunRemoteList turns it into status 2.
 */
#include "net_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "curve_keys.h"
#include "device_setup.h"
#include "net_error.h"
#include "number_text.h"

namespace orvex::tool {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The line is put together first and handed over in one write. A failed write is ignored, since
// there is nowhere else to report it.
void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Longer text is returned whole, not cut, so a column must be made wide enough beforehand.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

// Neither file given means no keys and returns nullopt; one without the other is an error that
// names the missing option. Of the server's certificate only the public key is kept.
std::optional<net::ClientKeys> ClientKeys(const std::string& keyFile, const std::string& serverKeyFile) {
  if (keyFile.empty() && serverKeyFile.empty()) return std::nullopt;
  if (keyFile.empty()) throw UsageError("--key: missing; --server-key needs this client's key (orvex keygen)");
  if (serverKeyFile.empty()) throw UsageError("--server-key: missing; --key needs the server's public key file");
  std::string problem;
  std::optional<net::KeyPair> own = net::LoadCertificate(keyFile, true, problem);
  if (!own) throw UsageError("--key: " + problem);
  std::optional<net::KeyPair> server = net::LoadCertificate(serverKeyFile, false, problem);
  if (!server) throw UsageError("--server-key: " + problem);
  return net::ClientKeys{*own, server->publicKey};
}

int RunKeygen(const std::string& base, bool force) {
  std::optional<net::KeyPair> keys = net::GenerateKeyPair();
  // No key pair is taken to mean that the library lacks CURVE; a file that cannot be written is
  // reported separately, by the exception below.
  if (!keys) {
    Say("error: this libzmq was built without CURVE (libsodium), so it makes no keys");
    return kExitFailure;
  }
  try {
    net::WriteCertificates(base, *keys, force);
  } catch (const std::exception& error) {
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
  Say("wrote " + base + ".key (public: give it to the other side) and " + base +
      ".key_secret (keep it: mode 0600)");
  return 0;
}

int RunRemoteList(const std::string& endpointText, const std::string& keyFile, const std::string& serverKeyFile) {
  std::string problem;
  std::optional<net::Endpoint> endpoint = net::ParseEndpoint(endpointText, problem);
  if (!endpoint) {
    Say("--from: " + problem);
    return kExitUsage;
  }
  try {
    net::ReceiverOptions options;
    options.endpoint = *endpoint;
    // Inside the try, so that a bad key file ends in the usage status, before the server is asked.
    options.keys = ClientKeys(keyFile, serverKeyFile);
    const net::Hello hello = net::Receiver::AskHello(options);
    // A first pass finds the widths, a second prints. The start value 8 is the heading ("source",
    // "device") plus a gap of two; a source name of 12 characters widens its column to 14.
    std::size_t sourceWidth = 8;
    std::size_t deviceWidth = 8;
    for (const net::SourceSummary& s : hello.sources) {
      sourceWidth = std::max(sourceWidth, s.source.size() + 2);
      deviceWidth = std::max(deviceWidth, s.device.size() + 2);
    }
    std::printf("%s%s%s%s%s%s\n", Padded("source", sourceWidth).c_str(), Padded("stream", 18).c_str(),
                Padded("device", deviceWidth).c_str(), Padded("channels", 10).c_str(), Padded("rate S/s", 12).c_str(),
                "state");
    for (const net::SourceSummary& s : hello.sources) {
      std::string channels = ChannelsText(s.channels);
      // Drops the text up to the first space. Without a space, find returns npos, and npos + 1
      // wraps to 0, which keeps the whole text.
      channels = channels.substr(channels.find(' ') + 1);
      std::printf("%s%s%s%s%s%s\n", Padded(s.source, sourceWidth).c_str(), Padded(net::StreamIdText(s.streamId), 18).c_str(),
                  Padded(s.device, deviceWidth).c_str(), Padded(channels, 10).c_str(),
                  Padded(ShortestText(s.sampleRate), 12).c_str(), s.streaming ? "streaming" : "ended");
    }
    std::printf("%s: %s on %s, wire format %s, %d of at most %d subscribers, %s s retained\n",
                endpoint->ZmqAddress().c_str(), hello.server.c_str(), hello.host.c_str(), hello.wireVersion.c_str(),
                hello.subscribers, hello.maxSubscribers, ShortestText(hello.retainSeconds).c_str());
    return 0;
  } catch (const UsageError& error) {
    Say(error.what());
    return kExitUsage;
  } catch (const std::exception& error) {
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace orvex::tool
