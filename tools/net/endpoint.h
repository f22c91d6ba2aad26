// Where a server is: tcp://HOST:PORT, optionally followed by /SOURCE, as the tools take it; and
// which addresses are loopback, the only ones a server binds to without keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::net {

struct Endpoint {
  std::string host;   // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;
  std::string source;  // empty when none was named

  bool Ipv6() const { return host.find(':') != std::string::npos; }
  // "tcp://HOST:PORT" with the IPv6 address in brackets, at `port` (the requests port by default).
  std::string ZmqAddress(std::optional<int> port = std::nullopt) const;
  // As the user wrote it: "tcp://HOST:PORT[/SOURCE]".
  std::string Text() const;
};

// tcp://HOST:PORT[/SOURCE]; an empty answer with `problem` saying what is wrong.
std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string& problem);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(std::string_view host);

}  // namespace orvex::net
