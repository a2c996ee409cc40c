// Bytes as a set literal and as a set file's content. Whatever they hold:
//   nothing crashes, and an error names an entry that is there (a literal's
//   offset and entry match its text; a file's line number is one of its lines);
//   every entry a set reads from reads alone as well, and its first and last
//   address (port) are members (but an IPv4 peer's address, ::ffff:a.b.c.d,
//   at an end of an IPv6 entry shorter than /96, which covers IPv6 peers only);
//   lookups agree with a reference that tries every entry in turn, on each
//   entry's neighbours and on addresses made from the input's bytes;
//   every entry (each whitespace-separated word) is an address to
//   ParseAddress exactly when inet_pton says so, with the same bytes;
//   an endpoint (ADDRESS:PORT, as @metrics writes one) that reads gives a
//   text that reads back as the same endpoint, and so do lists of endpoints
//   (@listen) and of services (HOST:PORT, @upstream).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sets/address.hpp"
#include "sets/endpoint.hpp"
#include "sets/read.hpp"
#include "sets/sets.hpp"

namespace {

using qel::sets::Address;
using qel::sets::AddressSet;
using qel::sets::Bits;
using qel::sets::PortSet;
using qel::sets::Prefix;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The entries of a literal, split here rather than by the reader.
std::vector<std::string_view> literalEntries(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || isSpace(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ',' && !isSpace(text[i])) ++i;
    if (i > start) entries.push_back(text.substr(start, i - start));
  }
  return entries;
}

// The entries of a file: each line less its comment and surrounding blanks.
std::vector<std::string_view> fileEntries(std::string_view text, std::size_t& lines) {
  std::vector<std::string_view> entries;
  lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++lines;
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, line.find('#'));
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (!line.empty()) entries.push_back(line);
    start = end + 1;
  }
  return entries;
}

// Whether `p` covers the address, with the rule that joins the families:
// ::ffff:a.b.c.d is the IPv4 address a.b.c.d, in an entry as in a lookup.
bool covers(const Prefix& p, Address a) {
  const Bits mapped = Bits{0xffff} << 32;
  Prefix q = p;
  if (q.ipv6 && q.length >= 96 && (q.first >> 32) << 32 == mapped) {
    q = {false, q.first & 0xffffffff, q.length - 96};
  }
  if (a.ipv6 && (a.bits >> 32) << 32 == mapped) a = {false, a.bits & 0xffffffff};
  if (q.ipv6 != a.ipv6) return false;
  const int width = a.ipv6 ? 128 : 32;
  const int shift = width - q.length;
  return shift == width || q.first >> shift == a.bits >> shift;
}

std::string show(const Address& a) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(a.bits >> (8 * (15 - i)));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.ipv6 ? bytes : bytes + 12, text, sizeof text);
  return text;
}

void checkAddresses(const AddressSet& set, const std::vector<std::string_view>& entries,
                    std::string_view input) {
  if (set.Size() != entries.size()) fail("Size() differs from the entries", input);
  std::vector<Prefix> prefixes;
  for (const auto e : entries) {
    const auto p = qel::sets::ParsePrefix(e).prefix;
    if (!p) fail("an entry of a set that read does not read alone", e);
    prefixes.push_back(*p);
  }
  auto agree = [&](Address a) {
    const Bits top = a.ipv6 ? ~Bits{0} : Bits{0xffffffff};
    a.bits &= top;
    bool expected = false;
    for (const Prefix& p : prefixes) expected = expected || covers(p, a);
    if (set.Contains(a) != expected) fail("lookup differs from the reference", show(a));
    if (set.Contains(show(a)) != expected) fail("lookup by text differs", show(a));
    return expected;
  };
  for (const Prefix& p : prefixes) {
    // The ends of an entry are members, but for an IPv6 entry shorter than
    // /96 whose end lies in ::ffff:0:0/96: that address is an IPv4 peer's.
    for (const Bits end : {p.first, p.last()}) {
      const bool ipv4Peer = p.ipv6 && p.length < 96 && qel::sets::MappedIpv4(end);
      if (!agree({p.ipv6, end}) && !ipv4Peer) {
        fail("an entry's first or last address is not a member", show({p.ipv6, end}));
      }
    }
    agree({p.ipv6, p.first - 1});
    agree({p.ipv6, p.last() + 1});
  }
  // Addresses from the input's bytes, in both families.
  Bits bits = 0;
  for (std::size_t i = 0; i < input.size() && i < 64; ++i) {
    bits = bits << 8 | static_cast<unsigned char>(input[i]);
    if (i % 4 == 3) {
      agree({false, bits});
      agree({true, bits});
      agree({true, Bits{0xffff} << 32 | (bits & 0xffffffff)});
    }
  }
}

void checkPorts(const PortSet& set, const std::vector<std::string_view>& entries,
                std::string_view input) {
  if (set.Size() != entries.size()) fail("Size() differs from the entries", input);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (const auto e : entries) {
    const auto alone = qel::sets::ReadSetLiteral(e);
    if (!alone.ok() || !std::holds_alternative<PortSet>(alone.value())) {
      fail("an entry of a port set that read does not read alone", e);
    }
    const std::size_t dash = e.find('-');
    const std::string first(e.substr(0, dash));
    const std::string last(dash == std::string_view::npos ? first : e.substr(dash + 1));
    ranges.push_back(
        {std::strtoll(first.c_str(), nullptr, 10), std::strtoll(last.c_str(), nullptr, 10)});
  }
  auto agree = [&](std::int64_t port) {
    bool expected = false;
    for (const auto& [lo, hi] : ranges) expected = expected || (port >= lo && port <= hi);
    if (set.Contains(port) != expected) fail("port lookup differs", std::to_string(port));
    return expected;
  };
  for (const auto& [lo, hi] : ranges) {
    if (!agree(lo) || !agree(hi)) fail("a range's ends are not members", std::to_string(lo));
    agree(lo - 1);
    agree(hi + 1);
  }
  for (std::size_t i = 0; i + 1 < input.size() && i < 32; i += 2) {
    agree(static_cast<unsigned char>(input[i]) << 8 | static_cast<unsigned char>(input[i + 1]));
  }
}

// The words of the input as addresses: ours and inet_pton's agree.
void checkAddressReading(const std::vector<std::string_view>& words) {
  for (const auto w : words) {
    if (w.size() > 64) continue;
    const std::string z(w);
    unsigned char bytes[16];
    std::optional<Address> expected;
    if (z.find('\0') != std::string::npos) {
    } else if (inet_pton(AF_INET, z.c_str(), bytes) == 1) {
      expected = Address{false, Bits{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]};
    } else if (inet_pton(AF_INET6, z.c_str(), bytes) == 1) {
      Bits b = 0;
      for (const unsigned char byte : bytes) b = b << 8 | byte;
      expected = Address{true, b};
    }
    const auto ours = qel::sets::ParseAddress(w);
    if (ours.has_value() != expected.has_value() ||
        (ours && (ours->ipv6 != expected->ipv6 || ours->bits != expected->bits))) {
      fail("ParseAddress differs from inet_pton", w);
    }
  }
}

// The input as an endpoint: what reads is written back so that it reads the same.
void checkEndpoint(std::string_view in) {
  const auto endpoint = qel::sets::ReadEndpoint(in);
  if (!endpoint.ok()) {
    if (endpoint.error().empty()) fail("an endpoint that does not read says no why", in);
    return;
  }
  const std::string text = endpoint.value().Text();
  const auto again = qel::sets::ReadEndpoint(text);
  if (!again.ok() || !(again.value() == endpoint.value())) {
    fail("an endpoint's text does not read back as itself", text);
  }
}

// The input as a list of endpoints (@listen) and of services (@upstream):
// what reads is written back, joined by commas, so that it reads the same.
void checkLists(std::string_view in) {
  const auto endpoints = qel::sets::ReadEndpoints(in);
  if (endpoints.ok()) {
    std::string text;
    for (const auto& e : endpoints.value()) text += (text.empty() ? "" : ", ") + e.Text();
    const auto again = qel::sets::ReadEndpoints(text);
    if (!again.ok() || again.value() != endpoints.value()) {
      fail("an endpoint list's text does not read back as itself", text);
    }
  } else if (endpoints.error().empty()) {
    fail("an endpoint list that does not read says no why", in);
  }
  const auto services = qel::sets::ReadHostPorts(in);
  if (services.ok()) {
    std::string text;
    for (const auto& h : services.value()) text += (text.empty() ? "" : ", ") + h.Text();
    const auto again = qel::sets::ReadHostPorts(text);
    if (!again.ok() || again.value() != services.value()) {
      fail("a service list's text does not read back as itself", text);
    }
  } else if (services.error().empty()) {
    fail("a service list that does not read says no why", in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  checkEndpoint(in);
  checkLists(in);
  const std::vector<std::string_view> words = literalEntries(in);
  checkAddressReading(words);
  const auto literal = qel::sets::ReadSetLiteral(in);
  if (literal.ok()) {
    if (const auto* a = std::get_if<AddressSet>(&literal.value())) {
      checkAddresses(*a, words, in);
    } else {
      checkPorts(std::get<PortSet>(literal.value()), words, in);
    }
  } else {
    const auto& e = literal.error();
    if (words.empty() != e.entry.empty()) fail("an empty set is reported otherwise", in);
    if (!e.entry.empty() && (e.offset >= size || in.substr(e.offset, e.entry.size()) != e.entry)) {
      fail("the error's entry is not at its offset", e.message);
    }
  }

  std::size_t lines = 0;
  const std::vector<std::string_view> entries = fileEntries(in, lines);
  const auto file = qel::sets::ReadSetText(in);
  if (file.ok()) {
    checkAddresses(file.value(), entries, in);
  } else {
    const std::string& m = file.error();
    const std::size_t n = std::strtoull(m.c_str() + std::strlen("line "), nullptr, 10);
    if (!m.starts_with("line ") || n == 0 || n > lines) fail("the error names no line", m);
  }
  return 0;
}
