/*
 * Splits a server's address into host, port and optional source, puts it back together as text,
 * and tells loopback hosts from others. ParseEndpoint works from left to right and gives up at the
 * first part that does not fit; the host is kept without brackets, and ZmqAddress adds them again
 * for IPv6.
 */
#include "endpoint.h"

#include <arpa/inet.h>

#include <charconv>

#include "wire.h"

namespace orvex::net {

std::string Endpoint::ZmqAddress(std::optional<int> otherPort) const {
  const std::string shown = Ipv6() ? "[" + host + "]" : host;
  return "tcp://" + shown + ":" + std::to_string(otherPort.value_or(port));
}

std::string Endpoint::Text() const { return ZmqAddress() + (source.empty() ? "" : "/" + source); }

std::optional<Endpoint> ParseEndpoint(std::string_view text, std::string& problem) {
  constexpr std::string_view kScheme = "tcp://";
  const std::string allows = "allows tcp://HOST:PORT or tcp://HOST:PORT/SOURCE";
  if (!text.starts_with(kScheme)) {
    problem = allows;
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  Endpoint endpoint;
  std::size_t portStart = 0;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // The length is tested before rest[close + 1] is read, so text that ends at the bracket is
    // refused without reading past it.
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      problem = allows + " (an IPv6 address in brackets: tcp://[::1]:5710)";
      return std::nullopt;
    }
    // For [::1]:5710 close is 4, so the host is the 3 characters from index 1 and the port starts
    // at 6.
    endpoint.host = std::string(rest.substr(1, close - 1));
    portStart = close + 2;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      problem = allows;
      return std::nullopt;
    }
    endpoint.host = std::string(rest.substr(0, colon));
    portStart = colon + 1;
  }
  // The first slash after the port ends it; later ones belong to the source.
  const std::size_t slash = rest.find('/', portStart);
  const std::string_view portText = rest.substr(portStart, slash == std::string_view::npos ? rest.npos : slash - portStart);
  int port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so end must reach the end of the
  // text: 80x is refused.
  if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() || port < 1 || port > 65535) {
    problem = "the port: allows 1 to 65535";
    return std::nullopt;
  }
  endpoint.port = port;
  if (endpoint.host.empty() || endpoint.host.find_first_of("/ \t") != std::string::npos) {
    problem = allows;
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    endpoint.source = std::string(rest.substr(slash + 1));
    if (!IsSourceId(endpoint.source)) {
      problem = "the source: allows 1 to 64 of A-Z a-z 0-9 . _ - : / @ +";
      return std::nullopt;
    }
  }
  return endpoint;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace orvex::net
