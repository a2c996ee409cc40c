// Bytes as a set literal and as a set file's content. Whatever they hold:
//   nothing crashes, and an error names an entry that is there (a literal's
//   offset and entry match its text);
//   a set file reads exactly when a plain reference reader (written out
//   again here: lines, comments, words, ipset lines, ranges) finds no
//   malformed line, and an error names the reference's malformed lines (the
//   first twenty, then their count); a file that reads holds what the
//   reference's entries hold, is blank when the reference finds no entry and
//   no comment, and names the same entries as holding a whole family;
//   every entry a literal reads from reads alone as well, and its first and
//   last address (port) are members;
//   lookups agree with a reference that tries every entry in turn, on each
//   entry's neighbours and on addresses made from the input's bytes;
//   every entry (each whitespace-separated word) is an address to
//   ParseAddress exactly when inet_pton says so, with the same bytes;
//   an endpoint (ADDRESS:PORT, as @metrics writes one) that reads gives a
//   text that reads back as the same endpoint, and so do lists of endpoints
//   (@listen) and of services (HOST:PORT, @upstream).
#include <arpa/inet.h>

#include <algorithm>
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

// An entry as the addresses from `first` to `last`.
struct Span {
  Address first, last;
};

// Whether `s` holds `a`, with the rule that joins the families: a.b.c.d and
// ::ffff:a.b.c.d are one address, which an IPv4 entry holds as the one and an
// IPv6 entry as the other.
bool covers(const Span& s, Address a) {
  const Bits mapped = Bits{0xffff} << 32;
  if (a.ipv6 && !s.first.ipv6 && (a.bits >> 32) << 32 == mapped) {
    a = {false, a.bits & 0xffffffff};
  } else if (!a.ipv6 && s.first.ipv6) {
    a = {true, a.bits | mapped};
  }
  return a.ipv6 == s.first.ipv6 && s.first.bits <= a.bits && a.bits <= s.last.bits;
}

Span spanOf(const Prefix& p) { return {{p.ipv6, p.first}, {p.ipv6, p.last()}}; }

// A set file read the plain way.
struct FileReference {
  std::vector<Span> entries;
  std::vector<std::size_t> badLines;
  std::vector<std::size_t> wholeFamilyLines;
  bool blank = true;
};

std::vector<std::string> split(const std::string& text, const std::string& separators) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// An address, a prefix, or FIRST-LAST of two addresses of one family in order.
std::optional<Span> referenceEntry(const std::string& word) {
  const std::size_t dash = word.find('-');
  if (dash == std::string::npos) {
    const auto p = qel::sets::ParsePrefix(word).prefix;
    if (!p) return std::nullopt;
    return spanOf(*p);
  }
  const std::string a = word.substr(0, dash), b = word.substr(dash + 1);
  if (a.find('/') != std::string::npos || b.find('/') != std::string::npos) return std::nullopt;
  const auto first = qel::sets::ParseAddress(a), last = qel::sets::ParseAddress(b);
  if (!first || !last || first->ipv6 != last->ipv6 || last->bits < first->bits) {
    return std::nullopt;
  }
  return Span{*first, *last};
}

bool wholeFamily(const Span& s) {
  if (!s.first.ipv6) return s.first.bits == 0 && s.last.bits == 0xffffffff;
  const Bits mapped = Bits{0xffff} << 32;
  return s.first.bits <= mapped && s.last.bits >= (mapped | 0xffffffff);
}

FileReference readReference(std::string_view in) {
  FileReference ref;
  const std::string blanks = " \t\r\v\f";
  std::vector<std::string> lines;
  std::string line;
  for (const char c : in) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::string ipset;
  for (std::size_t n = 1; n <= lines.size(); ++n) {
    std::string text = lines[n - 1];
    if (text.size() > qel::sets::kMaxSetLineBytes) {
      ref.blank = false;
      ref.badLines.push_back(n);
      continue;
    }
    if (n == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '#' || text[i] == ';') {
        ref.blank = false;
        text.resize(i);
        break;
      }
    }
    const std::vector<std::string> words = split(text, blanks);
    if (words.empty()) continue;
    ref.blank = false;
    std::vector<std::string> entries;
    if (words[0] == "add" || words[0] == "create") {
      const bool add = words[0] == "add";
      if (words.size() < (add ? 3u : 2u) || (!ipset.empty() && words[1] != ipset)) {
        ref.badLines.push_back(n);
        continue;
      }
      ipset = words[1];
      if (!add) continue;
      bool nomatch = false;
      for (std::size_t w = 3; w < words.size(); ++w) nomatch = nomatch || words[w] == "nomatch";
      if (nomatch) {
        ref.badLines.push_back(n);
        continue;
      }
      entries.push_back(words[2]);
    } else {
      entries = split(text, blanks + ",");
    }
    for (const std::string& e : entries) {
      const auto span = referenceEntry(e);
      if (!span) {
        ref.badLines.push_back(n);
        break;
      }
      ref.entries.push_back(*span);
      if (wholeFamily(*span)) ref.wholeFamilyLines.push_back(n);
    }
  }
  return ref;
}

std::string show(const Address& a) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(a.bits >> (8 * (15 - i)));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.ipv6 ? bytes : bytes + 12, text, sizeof text);
  return text;
}

// `set` holds what `spans` hold, at each one's ends and beside them, and at
// addresses made from the input's bytes.
void checkSpans(const AddressSet& set, const std::vector<Span>& spans, std::string_view input) {
  if (set.Size() != spans.size()) fail("Size() differs from the entries", input);
  auto agree = [&](Address a) {
    const Bits top = a.ipv6 ? ~Bits{0} : Bits{0xffffffff};
    a.bits &= top;
    bool expected = false;
    for (const Span& s : spans) expected = expected || covers(s, a);
    if (set.Contains(a) != expected) fail("lookup differs from the reference", show(a));
    if (set.Contains(show(a)) != expected) fail("lookup by text differs", show(a));
    return expected;
  };
  for (const Span& s : spans) {
    for (const Address end : {s.first, s.last}) {
      if (!agree(end)) fail("an entry's first or last address is not a member", show(end));
    }
    agree({s.first.ipv6, s.first.bits - 1});
    agree({s.last.ipv6, s.last.bits + 1});
  }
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

void checkAddresses(const AddressSet& set, const std::vector<std::string_view>& entries,
                    std::string_view input) {
  std::vector<Span> spans;
  for (const auto e : entries) {
    const auto p = qel::sets::ParsePrefix(e).prefix;
    if (!p) fail("an entry of a set that read does not read alone", e);
    spans.push_back(spanOf(*p));
  }
  checkSpans(set, spans, input);
}

// The set file against the reference reader.
void checkFile(std::string_view in) {
  const FileReference ref = readReference(in);
  const auto file = qel::sets::ReadSetText(in);
  if (file.ok() != ref.badLines.empty()) fail("a file reads where the reference does not", in);
  if (!file.ok()) {
    // "line N: ...; line M: ...; and K more lines that do not read (a set file holds ...)":
    // no entry quoted holds a ';', which starts a comment.
    std::string m = file.error();
    const std::string format = " (a set file holds " + std::string(qel::sets::kSetFileFormat) + ")";
    if (!m.ends_with(format)) fail("the error does not say the format", m);
    m.resize(m.size() - format.size());
    std::vector<std::size_t> named;
    std::size_t more = 0;
    for (std::size_t at = 0; at <= m.size();) {
      std::size_t end = m.find("; ", at);
      if (end == std::string::npos) end = m.size();
      const std::string part = m.substr(at, end - at);
      if (part.starts_with("line ")) {
        named.push_back(std::strtoull(part.c_str() + 5, nullptr, 10));
      } else if (part.starts_with("and ")) {
        more = std::strtoull(part.c_str() + 4, nullptr, 10);
      } else {
        fail("the error names no line", part);
      }
      at = end + 2;
    }
    const std::size_t shown = std::min(ref.badLines.size(), qel::sets::kMaxReportedLines);
    if (named != std::vector<std::size_t>(ref.badLines.begin(), ref.badLines.begin() + shown) ||
        more != ref.badLines.size() - shown) {
      fail("the error names other lines than the reference", file.error());
    }
    return;
  }
  const qel::sets::SetFileContents& contents = file.value();
  if (contents.blank != ref.blank) fail("blank differs from the reference", in);
  std::vector<std::size_t> wide;
  for (const auto& w : contents.wholeFamily) wide.push_back(w.where);
  const std::size_t shown = std::min(ref.wholeFamilyLines.size(), qel::sets::kMaxReportedLines);
  if (wide != std::vector<std::size_t>(ref.wholeFamilyLines.begin(),
                                       ref.wholeFamilyLines.begin() + shown) ||
      contents.moreWholeFamily != ref.wholeFamilyLines.size() - shown) {
    fail("whole-family entries differ from the reference", in);
  }
  checkSpans(contents.set, ref.entries, in);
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

  checkFile(in);
  return 0;
}
