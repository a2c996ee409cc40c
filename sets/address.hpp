// Addresses, prefixes and ports read from text, and written back for
// messages. The text forms are those of inet_pton(3): dotted IPv4 with four
// decimal parts and no leading zeros, IPv6 as in RFC 4291 (with an IPv4 tail
// allowed), no zone; a prefix adds "/LENGTH". The reading is our own (no C
// string, no branch on how many digits a part has, and a reason when a text
// is refused) and accepts exactly what inet_pton accepts, with the same
// bytes: the tests and the fuzz target for sets check that.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::sets {

// 128 bits: an IPv6 address as a number (its first byte the most significant),
// or an IPv4 address in the low 32 bits.
using Bits = unsigned __int128;

struct Address {
  bool ipv6 = false;
  Bits bits = 0;
};

// An address block as written: `first` is the written address with the bits
// below `length` cleared (so "10.0.0.1/8" is 10.0.0.0/8).
struct Prefix {
  bool ipv6 = false;
  Bits first = 0;
  int length = 0;  // 0-32 for IPv4, 0-128 for IPv6; an address alone is /32 or /128

  Bits last() const;  // the block's last address
};

// Why a text is not an address or prefix.
enum class PrefixFault {
  NotAnAddress,   // anything below
  LeadingZero,    // an IPv4 part such as "010": octal to some readers, decimal to others
  Zone,           // "fe80::1%eth0": an interface's name, which no peer address carries
  LengthTooLong,  // "/33" on IPv4, "/129" on IPv6
};

struct PrefixOrFault {
  std::optional<Prefix> prefix;
  PrefixFault fault = PrefixFault::NotAnAddress;  // when there is no prefix
};

// The address in `text` ("192.168.7.1", "2001:db8::1"), or nullopt. An IPv6
// address written with an IPv4 tail is still IPv6 here ("::ffff:1.2.3.4").
std::optional<Address> ParseAddress(std::string_view text);

// The prefix in `text` ("10.0.0.0/8", "2001:db8::/32", or an address alone),
// or why there is none.
PrefixOrFault ParsePrefix(std::string_view text);

// The IPv4 address an IPv6 one maps (::ffff:a.b.c.d), if it is one.
std::optional<std::uint32_t> MappedIpv4(Bits ipv6);

}  // namespace qel::sets
