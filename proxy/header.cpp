#include "proxy/header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "stdlib/escape.hpp"

namespace qel::proxy {
namespace {

using Kind = Header::Kind;

Result needMore() { return {}; }

Result invalid(std::string why) {
  Result r;
  r.status = Status::Invalid;
  r.why = std::move(why);
  return r;
}

Result done(const Header& header) {
  Result r;
  r.status = Status::Done;
  r.header = header;
  return r;
}

constexpr std::string_view kNotAHeader = "not a PROXY protocol header";

// ---- Version 1 ---------------------------------------------------------------

constexpr std::string_view kV1Start = "PROXY ";

std::string quoted(std::string_view text) { return "'" + stdlib::EscapeControls(text) + "'"; }

// The text from `pos` up to the next space, CR or LF (`delimiter`), or up to
// the end of what has arrived (`ended`).
struct Token {
  std::string_view text;
  std::size_t end = 0;  // where the delimiter is, or data.size()
  bool ended = false;
  char delimiter = 0;
};

Token nextToken(std::string_view data, std::size_t pos) {
  Token t;
  std::size_t i = pos;
  while (i < data.size() && data[i] != ' ' && data[i] != '\r' && data[i] != '\n') ++i;
  t.text = data.substr(pos, i - pos);
  t.end = i;
  t.ended = i == data.size();
  if (!t.ended) t.delimiter = data[i];
  return t;
}

std::optional<sets::Address> address(std::string_view text, bool ipv6) {
  const auto a = sets::ParseAddress(text);
  if (!a || a->ipv6 != ipv6) return std::nullopt;
  return a;
}

// The fewest bytes that make `text` (a field still arriving) an address of
// the family, or -1 if none do. Found by trying every completion over the
// bytes that shape an address ('0' stands for any digit), shortest first,
// with the complete reader as the judge, so a field still arriving is held
// to exactly the rules of a whole one. A started IPv4 address needs at most
// ".0.0.0", an IPv6 one at most "0.0.0" (after "::1."); the tests check
// every prefix of addresses of every shape.
int shortestAddressCompletion(std::string_view text, bool ipv6) {
  constexpr std::size_t kLongest = 45;    // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
  if (text.empty()) return ipv6 ? 2 : 7;  // "::", "0.0.0.0"
  const std::string_view alphabet = ipv6 ? "0:." : "0.";
  const int deepest = ipv6 ? 5 : 6;
  if (text.size() > (ipv6 ? kLongest : 15)) return -1;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(digit || c == '.' || (ipv6 && (hex || c == ':')))) return -1;
  }
  char buffer[kLongest + 8];
  std::memcpy(buffer, text.data(), text.size());
  const std::size_t k = alphabet.size();
  for (int depth = 0; depth <= deepest; ++depth) {
    if (text.size() + static_cast<std::size_t>(depth) > kLongest) break;
    std::size_t count = 1;
    for (int d = 0; d < depth; ++d) count *= k;
    for (std::size_t n = 0; n < count; ++n) {
      std::size_t digits = n;
      for (int d = 0; d < depth; ++d) {
        buffer[text.size() + static_cast<std::size_t>(d)] = alphabet[digits % k];
        digits /= k;
      }
      if (address(std::string_view(buffer, text.size() + static_cast<std::size_t>(depth)), ipv6)) {
        return depth;
      }
    }
  }
  return -1;
}

// A port: decimal 0-65535 without leading zeros.
enum class PortFault { None, LeadingZero, NotANumber };

PortFault portFault(std::string_view text, std::uint16_t* out) {
  if (text.size() > 1 && text[0] == '0') {
    const bool digits =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? PortFault::LeadingZero : PortFault::NotANumber;
  }
  if (text.empty() || text.size() > 5) return PortFault::NotANumber;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return PortFault::NotANumber;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return PortFault::NotANumber;
  if (out) *out = static_cast<std::uint16_t>(value);
  return PortFault::None;
}

constexpr std::string_view kFieldNames[] = {"source address", "destination address", "source port",
                                            "destination port"};

std::string fieldWhy(int field, std::string_view text, bool ipv6, PortFault fault) {
  const std::string name = "PROXY v1 " + std::string(kFieldNames[field]) + " " + quoted(text);
  if (field < 2) return name + (ipv6 ? " is not an IPv6 address" : " is not an IPv4 address");
  if (fault == PortFault::LeadingZero) return name + " has a leading zero";
  return name + " is not a number from 0 to 65535";
}

std::string tooLong() {
  return "PROXY v1 header longer than " + std::to_string(kMaxV1Bytes) + " bytes";
}

Result lineFeedAlone() {
  return invalid("PROXY v1 line ends in a line feed without a carriage return");
}

// The line's CR is at `pos`: Done when the LF follows.
Result endOfLine(std::string_view data, std::size_t pos, Header& header) {
  if (pos + 2 > kMaxV1Bytes) return invalid(tooLong());
  if (pos + 1 == data.size()) return needMore();
  if (data[pos + 1] != '\n') {
    return invalid("PROXY v1 line has a carriage return without a line feed");
  }
  header.version = 1;
  header.length = pos + 2;
  return done(header);
}

// "PROXY UNKNOWN", then the line's end or a space and anything up to it.
Result readUnknown(std::string_view data, std::size_t pos) {
  Header header;
  header.kind = Kind::Unknown;
  if (data[pos] == ' ') {
    ++pos;
    while (pos < data.size() && data[pos] != '\r' && data[pos] != '\n') ++pos;
    if (pos == data.size()) {
      return data.size() + 2 > kMaxV1Bytes ? invalid(tooLong()) : needMore();
    }
  }
  if (data[pos] == '\n') return lineFeedAlone();
  return endOfLine(data, pos, header);
}

// "PROXY TCP4 " or "PROXY TCP6 ", then source and destination address,
// source and destination port, one space apart, and CRLF.
Result readTcp(std::string_view data, std::size_t pos, bool ipv6) {
  // The fewest bytes that must follow each field, its delimiter included:
  // the rest of the line with the shortest address ("0.0.0.0", "::") and
  // ports ("0").
  const std::size_t shortestAddress = ipv6 ? 2 : 7;
  const std::size_t after[4] = {1 + shortestAddress + 6, 6, 4, 2};
  Header header;
  header.kind = Kind::Proxy;
  for (int field = 0; field < 4; ++field) {
    const Token t = nextToken(data, pos);
    const bool isAddress = field < 2;
    if (t.ended) {
      int rest = -1;
      PortFault fault = PortFault::None;
      if (isAddress) {
        rest = shortestAddressCompletion(t.text, ipv6);
      } else if (t.text.empty()) {
        rest = 1;
      } else {
        fault = portFault(t.text, nullptr);
        if (fault == PortFault::None) rest = 0;
      }
      if (rest < 0) return invalid(fieldWhy(field, t.text, ipv6, fault));
      if (t.end + static_cast<std::size_t>(rest) + after[field] > kMaxV1Bytes) {
        return invalid(tooLong());
      }
      return needMore();
    }
    if (t.text.empty()) {
      if (t.delimiter == '\n') return lineFeedAlone();
      if (t.delimiter == ' ') return invalid("PROXY v1 header has two spaces in a row");
      return invalid("PROXY v1 line ends before the " + std::string(kFieldNames[field]));
    }
    if (isAddress) {
      const auto a = address(t.text, ipv6);
      if (!a) return invalid(fieldWhy(field, t.text, ipv6, PortFault::None));
      (field == 0 ? header.source : header.destination) = *a;
    } else {
      std::uint16_t port = 0;
      const PortFault fault = portFault(t.text, &port);
      if (fault != PortFault::None) return invalid(fieldWhy(field, t.text, ipv6, fault));
      (field == 2 ? header.sourcePort : header.destinationPort) = port;
    }
    if (t.delimiter == '\n') return lineFeedAlone();
    if (t.end + after[field] > kMaxV1Bytes) return invalid(tooLong());
    if (field == 3) {
      if (t.delimiter == ' ') return invalid("PROXY v1 line goes on after the destination port");
      return endOfLine(data, t.end, header);
    }
    if (t.delimiter == '\r') {
      return invalid("PROXY v1 line ends before the " + std::string(kFieldNames[field + 1]));
    }
    pos = t.end + 1;
  }
  return needMore();  // not reached: the last field returns
}

Result readV1(std::string_view data) {
  // Nothing past the longest line matters: without its CRLF by then, a line
  // is refused.
  data = data.substr(0, kMaxV1Bytes);
  const std::size_t start = std::min(data.size(), kV1Start.size());
  if (data.substr(0, start) != kV1Start.substr(0, start)) return invalid(std::string(kNotAHeader));
  if (data.size() == start) return needMore();
  const Token protocol = nextToken(data, kV1Start.size());
  constexpr std::string_view kProtocols[] = {"TCP4", "TCP6", "UNKNOWN"};
  if (protocol.ended) {
    for (const std::string_view p : kProtocols) {
      if (p.starts_with(protocol.text)) return needMore();
    }
  } else if (protocol.text == "UNKNOWN") {
    return readUnknown(data, protocol.end);
  } else if (protocol.text == "TCP4" || protocol.text == "TCP6") {
    if (protocol.delimiter == ' ') return readTcp(data, protocol.end + 1, protocol.text[3] == '6');
    if (protocol.delimiter == '\n') return lineFeedAlone();
    return invalid("PROXY v1 line ends before the source address");
  } else if (protocol.text.empty()) {
    if (protocol.delimiter == ' ') return invalid("PROXY v1 header has two spaces in a row");
  }
  return invalid("PROXY v1 protocol " + quoted(protocol.text) + " is not TCP4, TCP6 or UNKNOWN");
}

// ---- Version 2 ---------------------------------------------------------------

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2Fixed = 16;  // signature, version and command, family, length

std::string hexByte(std::uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {'0', 'x', kHex[b >> 4], kHex[b & 15]};
}

sets::Bits bigEndian(const std::uint8_t* p, int bytes) {
  sets::Bits v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

std::uint16_t port(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

Result readV2(std::span<const std::uint8_t> data) {
  const std::size_t start = std::min(data.size(), kSignature.size());
  if (!std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start),
                  kSignature.begin())) {
    return invalid(std::string(kNotAHeader));
  }
  if (data.size() <= kSignature.size()) return needMore();
  const std::uint8_t versionCommand = data[12];
  if (versionCommand >> 4 != 2) {
    return invalid("PROXY v2 header has version " + std::to_string(versionCommand >> 4) +
                   ", not 2");
  }
  const int command = versionCommand & 15;
  if (command > 1) {
    return invalid("PROXY v2 header has command " + std::to_string(command) +
                   ", neither LOCAL (0) nor PROXY (1)");
  }
  const bool local = command == 0;
  if (data.size() == 13) return needMore();
  // The family and transport: for LOCAL the protocol says to ignore them.
  const std::uint8_t family = data[13];
  std::size_t needed = 0;  // address bytes the family needs
  const char* familyName = "";
  if (!local) {
    switch (family) {
      case 0x00:
        break;
      case 0x11:
        needed = 12;
        familyName = "TCP over IPv4";
        break;
      case 0x21:
        needed = 36;
        familyName = "TCP over IPv6";
        break;
      case 0x12:
      case 0x22:
      case 0x31:
      case 0x32: {
        // Defined by the protocol, but no TCP client's address: a balancer
        // that sends them for a TCP service is misconfigured.
        const char* what = family == 0x12   ? "UDP over IPv4"
                           : family == 0x22 ? "UDP over IPv6"
                           : family == 0x31 ? "a UNIX stream socket"
                                            : "a UNIX datagram socket";
        return invalid("PROXY v2 header is for " + std::string(what) + " (" + hexByte(family) +
                       "), not TCP over IP");
      }
      default:
        return invalid("PROXY v2 header has unknown address family and protocol " +
                       hexByte(family));
    }
  }
  if (data.size() < kV2Fixed) return needMore();
  const std::size_t addressBytes = static_cast<std::size_t>(data[14] << 8 | data[15]);
  const std::size_t length = kV2Fixed + addressBytes;
  if (length > kMaxHeaderBytes) {
    return invalid("PROXY v2 header of " + std::to_string(length) + " bytes is over the " +
                   std::to_string(kMaxHeaderBytes) + "-byte limit");
  }
  if (addressBytes < needed) {
    return invalid("PROXY v2 header has " + std::to_string(addressBytes) +
                   " address bytes, fewer than the " + std::to_string(needed) + " of " +
                   familyName);
  }
  if (data.size() < length) return needMore();
  Header header;
  header.version = 2;
  header.length = length;
  if (local) {
    header.kind = Kind::Local;
  } else if (needed == 0) {
    header.kind = Kind::Unknown;
  } else {
    // Source and destination address, then source and destination port; any
    // bytes after them are TLVs, skipped.
    const bool ipv6 = family == 0x21;
    const int size = ipv6 ? 16 : 4;
    const std::uint8_t* p = data.data() + kV2Fixed;
    header.kind = Kind::Proxy;
    header.source = {ipv6, bigEndian(p, size)};
    header.destination = {ipv6, bigEndian(p + size, size)};
    header.sourcePort = port(p + 2 * size);
    header.destinationPort = port(p + 2 * size + 2);
  }
  return done(header);
}

}  // namespace

Result Read(std::span<const std::uint8_t> data) {
  if (data.empty()) return needMore();
  if (data[0] == kSignature[0]) return readV2(data);
  return readV1(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result Read(std::string_view data) {
  return Read(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size()));
}

}  // namespace qel::proxy
