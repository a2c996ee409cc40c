// The PROXY header writer. Both forms are built from the same decision: the
// connection is written as TCP over IPv4 when both of its addresses are IPv4
// (or IPv4-mapped IPv6, which is how a dual-stack socket shows an IPv4 peer),
// otherwise as TCP over IPv6 with any IPv4 address mapped. The service
// behind then sees an IPv4 client as IPv4 whichever socket accepted it.
#include "proxy/write.hpp"

#include <arpa/inet.h>

#include <array>
#include <optional>

namespace qel::proxy {
namespace {

// The address as IPv4, if it is IPv4 or an IPv4-mapped IPv6 address.
std::optional<std::uint32_t> asIpv4(const sets::Address& a) {
  if (!a.ipv6) return static_cast<std::uint32_t>(a.bits);
  return sets::MappedIpv4(a.bits);
}

// The address as 16 bytes of IPv6 (an IPv4 one mapped), first byte first.
std::array<std::uint8_t, 16> ipv6Bytes(const sets::Address& a) {
  const sets::Bits bits = a.ipv6 ? a.bits : (sets::Bits{0xffff} << 32) | a.bits;
  std::array<std::uint8_t, 16> out;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * (15 - i)));
  return out;
}

std::array<std::uint8_t, 4> ipv4Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Both addresses as IPv4 when both are, else none: the family rule above.
struct Ipv4Pair {
  std::uint32_t source, destination;
};
std::optional<Ipv4Pair> bothIpv4(const Addresses& a) {
  const auto s = asIpv4(a.source), d = asIpv4(a.destination);
  if (!s || !d) return std::nullopt;
  return Ipv4Pair{*s, *d};
}

// Big-endian, as every number in the binary form.
void appendU16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

template <std::size_t N>
void appendBytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  for (const std::uint8_t b : bytes) out += static_cast<char>(b);
}

}  // namespace

std::string WriteV1(const Addresses& a) {
  char source[INET6_ADDRSTRLEN] = {}, destination[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (const auto v4 = bothIpv4(a)) {
    const auto s = ipv4Bytes(v4->source), d = ipv4Bytes(v4->destination);
    inet_ntop(AF_INET, s.data(), source, sizeof source);
    inet_ntop(AF_INET, d.data(), destination, sizeof destination);
    out = "PROXY TCP4 ";
  } else {
    const auto s = ipv6Bytes(a.source), d = ipv6Bytes(a.destination);
    inet_ntop(AF_INET6, s.data(), source, sizeof source);
    inet_ntop(AF_INET6, d.data(), destination, sizeof destination);
    out = "PROXY TCP6 ";
  }
  out += source;
  out += ' ';
  out += destination;
  out += ' ' + std::to_string(a.sourcePort) + ' ' + std::to_string(a.destinationPort) + "\r\n";
  return out;
}

std::string WriteV2(const Addresses& a) {
  // Signature, version 2 with command PROXY, family, length (big-endian).
  static constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
  std::string out(kSignature, sizeof kSignature - 1);
  out += '\x21';
  if (const auto v4 = bothIpv4(a)) {
    out += '\x11';  // TCP over IPv4
    appendU16(out, 12);
    appendBytes(out, ipv4Bytes(v4->source));
    appendBytes(out, ipv4Bytes(v4->destination));
  } else {
    out += '\x21';  // TCP over IPv6
    appendU16(out, 36);
    appendBytes(out, ipv6Bytes(a.source));
    appendBytes(out, ipv6Bytes(a.destination));
  }
  appendU16(out, a.sourcePort);
  appendU16(out, a.destinationPort);
  return out;
}

}  // namespace qel::proxy
