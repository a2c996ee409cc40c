/*
 * Decides whether a text is an IP address and how the server would show it. ReadAddressText peels
 * off a prefix length, brackets or a zone, then hands the rest to address(), which tries dotted
 * IPv4 before IPv6. A text equal to its shown form is Shown; one that parses but differs is
 * OtherForm, with the difference named.
 */
#include "checker/addresses.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

namespace qel::checker {
namespace {

// Dotted IPv4 with one to three digits a part, leading zeros allowed, as the
// server would show it ("010.0.0.1" gives "10.0.0.1").
std::optional<std::string> dottedQuad(std::string_view text) {
  std::string shown;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    // Stopping at three digits keeps value at most 999; in "1234" the fourth digit then stands
    // where a dot must be, and the text is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    if (parts) shown += '.';
    shown += std::to_string(value);
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Anything after the fourth part, as in "1.2.3.4.5", makes the text no address.
  if (i != text.size()) return std::nullopt;
  return shown;
}

struct V6 {
  std::array<std::uint8_t, 16> bytes;
  std::string shown;
};

std::optional<V6> ipv6(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string z(text);
  V6 v{};
  if (inet_pton(AF_INET6, z.c_str(), v.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  if (std::equal(std::begin(kMapped), std::end(kMapped), v.bytes.begin())) {
    // An IPv4 peer reaching the dual-stack socket is shown in dotted form.
    inet_ntop(AF_INET, &v.bytes[12], out, sizeof out);
  } else {
    inet_ntop(AF_INET6, v.bytes.data(), out, sizeof out);
  }
  v.shown = out;
  return v;
}

void classify(AddressText& a, const std::array<std::uint8_t, 16>& b) {
  // The mask keeps the top two bits of the second byte, so fe80 through febf all count
  // (fe80::/10).
  a.linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
  // :: and ::1 also begin with 96 zero bits but embed no IPv4 address, so they are kept out of the
  // last case below.
  const bool loopbackOrAny = zero96 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin())) {
    a.embedsIpv4 = "NAT64";
  } else if (b[0] == 0x20 && b[1] == 0x02) {
    a.embedsIpv4 = "6to4";
  } else if (zero96 && !loopbackOrAny) {
    a.embedsIpv4 = "IPv4-compatible";
  }
}

// The address alone: its form, how the server shows it, what it embeds.
AddressText address(std::string_view text) {
  AddressText a;
  if (auto quad = dottedQuad(text)) {
    a.form = *quad == text ? AddressText::Form::Shown : AddressText::Form::OtherForm;
    a.shown = *quad;
    if (a.form == AddressText::Form::OtherForm) a.difference = "leading zeros";
    return a;
  }
  if (auto v6 = ipv6(text)) {
    a.form = v6->shown == text ? AddressText::Form::Shown : AddressText::Form::OtherForm;
    a.shown = v6->shown;
    if (a.form == AddressText::Form::OtherForm) {
      a.difference = v6->shown.find(':') == std::string::npos ? "an IPv4 address in IPv6 form"
                                                              : "not in its standard form";
    }
    classify(a, v6->bytes);
  }
  return a;
}

}  // namespace

AddressText ReadAddressText(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    AddressText part = address(text.substr(0, slash));
    AddressText a = part;
    a.form = AddressText::Form::Prefix;
    if (part.form == AddressText::Form::NotAnAddress) a.shown.clear();
    return a;
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    AddressText a = address(text.substr(1, text.size() - 2));
    if (a.form == AddressText::Form::NotAnAddress) return a;
    // Brackets alone make the form differ, even around a standard address, and replace any
    // difference found inside them.
    a.form = AddressText::Form::OtherForm;
    a.difference = "brackets";
    return a;
  }
  if (const auto zone = text.find('%'); zone != std::string_view::npos && zone > 0) {
    AddressText a = address(text.substr(0, zone));
    if (a.form == AddressText::Form::NotAnAddress) return a;
    a.form = AddressText::Form::OtherForm;
    a.difference = "a zone";
    return a;
  }
  return address(text);
}

}  // namespace qel::checker
