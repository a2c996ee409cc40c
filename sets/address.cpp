#include "sets/address.hpp"

#include <array>
#include <cstring>

namespace qel::sets {
namespace {

// The longest address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kLongestAddress = 45;

// Texts are read from a copy padded with zero bytes, so the reader may look a
// few bytes ahead without a bounds check: a zero is no digit, dot or colon.
// (A zero inside the text stops the reading early, and is caught because
// every reader must end exactly at the text's end.)
struct Padded {
  char bytes[kLongestAddress + 8] = {};
  std::size_t size = 0;
};

// Each byte's value as a hex digit, or -1.
constexpr auto kHex = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                  : std::int8_t{-1};
  }
  return t;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexAt(const char* p) { return kHex[static_cast<unsigned char>(*p)]; }

// A decimal digit's value, or something above 9.
unsigned digitAt(const char* p) { return static_cast<unsigned char>(*p) - unsigned{'0'}; }

// What reading an address found, beyond the address itself.
struct Reading {
  bool ok = false;
  bool leadingZero = false;  // a decimal part with a leading zero, read as decimal
};

// dotted = part "." part "." part "." part, part = 1-3 decimal digits <= 255,
// from text[i] to the end. A part with a leading zero ("010") is read as
// decimal and flagged. The digits of a part are counted and combined without
// a branch on how many there are, which random addresses would mispredict.
Reading dottedQuad(const Padded& text, std::size_t i, std::uint32_t& out) {
  Reading r;
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.bytes[i] != '.') return r;
      ++i;
    }
    const char* p = text.bytes + i;
    const unsigned d0 = digitAt(p), d1 = digitAt(p + 1), d2 = digitAt(p + 2);
    if (d0 > 9) return r;
    const unsigned two = d1 <= 9, three = two & (d2 <= 9);
    // Times 0 or 1 rather than a choice, which the compiler may make a branch.
    unsigned octet = d0;
    octet += two * (octet * 9 + d1);
    octet += three * (octet * 9 + d2);
    if (octet > 255) return r;
    r.leadingZero |= two && d0 == 0;
    value = value << 8 | octet;
    i += 1 + two + three;
  }
  if (i != text.size) return r;
  out = value;
  r.ok = true;
  return r;
}

// ipv6 = groups of 1-4 hex digits separated by ":", eight of them, or fewer
// with one "::" standing for at least one zero group; the last two groups may
// be written as a dotted IPv4 address.
Reading ipv6(const Padded& text, Bits& out) {
  Reading r;
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  std::size_t i = 0;
  if (text.bytes[0] == ':' && text.bytes[1] == ':') {
    gap = 0;
    i = 2;
  }
  while (i < text.size) {
    const char* p = text.bytes + i;
    const int h0 = hexAt(p), h1 = hexAt(p + 1), h2 = hexAt(p + 2), h3 = hexAt(p + 3);
    const int digits = h0 < 0 ? 0 : h1 < 0 ? 1 : h2 < 0 ? 2 : h3 < 0 ? 3 : 4;
    const unsigned all =
        static_cast<unsigned>((h0 & 15) << 12 | (h1 & 15) << 8 | (h2 & 15) << 4 | (h3 & 15));
    const unsigned value = all >> (4 * (4 - digits));
    const std::size_t next = i + static_cast<std::size_t>(digits);
    if (text.bytes[next] == '.') {
      // The IPv4 tail: from the start of this group to the end.
      std::uint32_t v4 = 0;
      const Reading tail = dottedQuad(text, i, v4);
      if (!tail.ok || count > 6) return r;
      r.leadingZero = tail.leadingZero;
      groups[count++] = static_cast<std::uint16_t>(v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(v4);
      i = text.size;
      break;
    }
    if (digits == 0 || count == 8) return r;
    groups[count++] = static_cast<std::uint16_t>(value);
    i = next;
    if (i == text.size) break;
    if (text.bytes[i] != ':') return r;
    ++i;
    if (text.bytes[i] == ':') {
      if (gap >= 0) return r;
      gap = count;
      ++i;
    } else if (i == text.size) {
      return r;  // a single ":" at the end
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return r;
  Bits bits = 0;
  const int zeros = 8 - count;
  for (int g = 0, written = 0; g < 8; ++g) {
    const bool inGap = gap >= 0 && g >= gap && g < gap + zeros;
    bits = bits << 16 | (inGap ? 0 : groups[written++]);
  }
  out = bits;
  r.ok = true;
  return r;
}

// Either family; an IPv4 text has no ':'.
Reading address(std::string_view text, Address& out) {
  if (text.size() > kLongestAddress) return {};
  Padded padded;
  std::memcpy(padded.bytes, text.data(), text.size());
  padded.size = text.size();
  if (text.find(':') == std::string_view::npos) {
    std::uint32_t v4 = 0;
    const Reading r = dottedQuad(padded, 0, v4);
    out = {false, v4};
    return r;
  }
  out.ipv6 = true;
  return ipv6(padded, out.bits);
}

Bits hostMask(const Prefix& p) {
  const int width = p.ipv6 ? 128 : 32;
  const int hostBits = width - p.length;
  return hostBits == 128 ? ~Bits{0} : (Bits{1} << hostBits) - 1;
}

}  // namespace

Bits Prefix::last() const { return first | hostMask(*this); }

std::optional<Address> ParseAddress(std::string_view text) {
  Address a;
  const Reading r = address(text, a);
  if (!r.ok || r.leadingZero) return std::nullopt;
  return a;
}

PrefixOrFault ParsePrefix(std::string_view text) {
  PrefixOrFault result;
  std::string_view addressText = text;
  int length = -1;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return result;
    length = 0;
    for (const char c : digits) {
      if (!isDigit(c)) return result;
      length = length * 10 + (c - '0');
    }
  }
  // A zone is named only when the rest is an address: "x%y" is just not one.
  const std::size_t percent = addressText.find('%');
  const std::string_view bare = addressText.substr(0, percent);
  Address a;
  const Reading r = address(bare, a);
  if (!r.ok) return result;
  if (percent != std::string_view::npos) {
    result.fault =
        a.ipv6 && percent + 1 < addressText.size() ? PrefixFault::Zone : PrefixFault::NotAnAddress;
    return result;
  }
  if (r.leadingZero) {
    result.fault = PrefixFault::LeadingZero;
    return result;
  }
  const int width = a.ipv6 ? 128 : 32;
  if (length > width) {
    result.fault = PrefixFault::LengthTooLong;
    return result;
  }
  Prefix p{a.ipv6, a.bits, length < 0 ? width : length};
  p.first &= ~hostMask(p);
  result.prefix = p;
  return result;
}

std::optional<std::uint32_t> MappedIpv4(Bits ipv6) {
  if (ipv6 >> 32 != 0xffff) return std::nullopt;
  return static_cast<std::uint32_t>(ipv6);
}

}  // namespace qel::sets
