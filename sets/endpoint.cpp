/*
 * Turns the address-and-port texts of directives into Endpoint and HostPort values, and writes
 * them back as text. Both readers take the same path: split at the colon before the port, read the
 * host with ParseAddress, check that brackets go with IPv6 and only with it, then read the port.
 * They part where the host is no address: ReadEndpoint refuses it, while readHostPort may take it
 * as a name. The list readers cut their text at commas and stop at the first item that fails,
 * returning its message instead of a partial list.
 */
#include "sets/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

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

// Splits "HOST:PORT" or "[HOST]:PORT" at its last colon (after the
// bracket): false when it has no such colon, or a bracket that is not closed
// right before one.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port,
                   bool& bracketed) {
  bracketed = text.starts_with('[');
  if (bracketed) {
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  // The last colon is only a guess when the text is a bare IPv6 address: "::1" splits into host
  // ":" and port "1". Callers notice this when the host fails to read but the whole text is an
  // address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// A port written as digits alone, without a leading zero (but "0" itself),
// from `lowest` to 65535.
std::optional<std::uint16_t> readPort(std::string_view port, unsigned lowest) {
  unsigned value = 0;
  // The limit of five digits keeps `value` from overflowing in any text still accepted; "70000"
  // passes here and is refused by the range check below. A longer text may wrap `value`, which is
  // harmless because `ok` is already false.
  bool ok = !port.empty() && port.size() <= 5 && (port.size() == 1 || port[0] != '0');
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value < lowest || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Endpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ipv6) {
    std::array<std::uint8_t, 16> bytes;
    // Most significant byte first, as inet_ntop expects: byte 0 is the number shifted down by 120
    // bits, byte 15 by none.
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
  if (!splitHostPort(text, host, port, bracketed)) return stdlib::Fail(notAnEndpoint(text));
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
  const auto number = readPort(port, 0);
  if (!number) return stdlib::Fail(quoted(port) + " is not a port (0 to 65535)");
  e.port = *number;
  return e;
}

namespace {

// The comma-separated items of `text`, trimmed of spaces; an empty item is
// kept (and then fails to read).
std::vector<std::string_view> items(std::string_view text) {
  // The views point into the caller's text, which must outlive them. There is always at least one
  // item: "" gives one empty item, and "a,,b" gives three with the middle one empty, so a list
  // that reads is never empty.
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    out.push_back(item);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string notAHostPort(std::string_view text) {
  return quoted(text) + " is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or " +
         "[2001:db8::5]:5432)";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

stdlib::Result<HostPort, std::string> readHostPort(std::string_view text) {
  std::string_view host, port;
  bool bracketed = false;
  if (!splitHostPort(text, host, port, bracketed)) return stdlib::Fail(notAHostPort(text));
  HostPort h;
  if (const auto address = ParseAddress(host)) {
    if (address->ipv6 != bracketed) {
      return stdlib::Fail(quoted(text) +
                          (bracketed ? " has an IPv4 address in brackets"
                                     : " has an IPv6 address outside brackets") +
                          ": write 10.0.0.5:5432 or [2001:db8::5]:5432");
    }
    // The address goes through Endpoint::Text so that different spellings of it give the same
    // `host`, and so compare equal. With port 0 the tail has a fixed length: "[::1]:0" has 7
    // characters, less 4 for the brackets and ":0", which leaves "::1".
    Endpoint e{*address, 0};
    const std::string shown = e.Text();  // "a.b.c.d:0" or "[v6]:0"
    h.host = bracketed ? shown.substr(1, shown.size() - 4) : shown.substr(0, shown.size() - 2);
    h.literal = true;
  } else {
    // The empty test must precede the calls to front(). A colon is not a name character, so an
    // unbracketed IPv6 address without a port ends up in this branch, where the inner test gives
    // it a clearer message.
    if (bracketed || host.empty() || host.size() > 253 || host.front() == '.' ||
        host.front() == '-' || !std::all_of(host.begin(), host.end(), isNameChar)) {
      if (!bracketed && host.find(':') != std::string_view::npos && ParseAddress(text)) {
        return stdlib::Fail(quoted(text) + " has no port: an IPv6 address is written in " +
                            "brackets, such as [2001:db8::5]:5432");
      }
      return stdlib::Fail(quoted(host) + " is not a host name or an IP address");
    }
    h.host = std::string(host);
  }
  const auto number = readPort(port, 1);
  if (!number) return stdlib::Fail(quoted(port) + " is not a port (1 to 65535)");
  h.port = *number;
  return h;
}

}  // namespace

std::string HostPort::Text() const {
  // Brackets are needed only when the host itself has colons, to keep the port's colon distinct.
  const bool v6 = literal && host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

stdlib::Result<std::vector<Endpoint>, std::string> ReadEndpoints(std::string_view text) {
  std::vector<Endpoint> out;
  for (std::string_view item : items(text)) {
    auto e = ReadEndpoint(item);
    if (!e.ok()) return stdlib::Fail(std::move(e.error()));
    out.push_back(e.value());
  }
  return out;
}

stdlib::Result<std::vector<HostPort>, std::string> ReadHostPorts(std::string_view text) {
  std::vector<HostPort> out;
  for (std::string_view item : items(text)) {
    auto h = readHostPort(item);
    if (!h.ok()) return stdlib::Fail(std::move(h.error()));
    out.push_back(std::move(h.value()));
  }
  return out;
}

}  // namespace qel::sets
