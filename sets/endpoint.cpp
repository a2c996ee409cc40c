#include "sets/endpoint.hpp"

#include <arpa/inet.h>

#include <array>

namespace qel::sets {
namespace {

// `text` quoted for a message, cut after 64 bytes.
std::string quoted(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  return "'" + std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "...'" : "'");
}

std::string notAnEndpoint(std::string_view text) {
  return quoted(text) + " is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)";
}

}  // namespace

std::string Endpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ipv6) {
    std::array<std::uint8_t, 16> bytes;
    for (int i = 0; i < 16; ++i)
      bytes[i] = static_cast<std::uint8_t>(address.bits >> (8 * (15 - i)));
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(address.bits));
  inet_ntop(AF_INET, &n, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

stdlib::Result<Endpoint, std::string> ReadEndpoint(std::string_view text) {
  std::string_view host, port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return stdlib::Fail(notAnEndpoint(text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return stdlib::Fail(notAnEndpoint(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  Endpoint e;
  const auto address = ParseAddress(host);
  if (!address) {
    if (!bracketed && host.find(':') != std::string_view::npos && ParseAddress(text)) {
      return stdlib::Fail(quoted(text) + " has no port: an IPv6 address is written in brackets, " +
                          "such as [::1]:9109");
    }
    return stdlib::Fail(quoted(host) + " is not an IP address (a host name is not looked up)");
  }
  if (address->ipv6 != bracketed) {
    return stdlib::Fail(
        quoted(text) +
        (bracketed ? " has an IPv4 address in brackets" : " has an IPv6 address outside brackets") +
        ": write 127.0.0.1:9109 or [::1]:9109");
  }
  e.address = *address;
  // Digits alone, no leading zero (but "0" itself), at most 65535.
  unsigned value = 0;
  bool ok = !port.empty() && port.size() <= 5 && (port.size() == 1 || port[0] != '0');
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return stdlib::Fail(quoted(port) + " is not a port (0 to 65535)");
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

}  // namespace qel::sets
