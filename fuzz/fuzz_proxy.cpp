// Any bytes as the first bytes of a connection, read as a PROXY protocol
// header. Whatever they hold:
//   Read reads nothing past them (the input is a heap block of exactly their
//   size, so AddressSanitizer sees any byte beyond);
//   an Invalid answer has a reason of one line without control characters,
//   and stays Invalid whatever bytes are appended;
//   a NeedMore answer comes with fewer than kMaxHeaderBytes bytes, and every
//   prefix of them needs more too;
//   a Done header's length is within the input and the limits of its
//   version, the header alone reads the same (what follows it is never read),
//   and so does the header followed by other bytes, and its proper prefixes
//   need more;
//   a v1 line and a v2 block read as a plain reference reads them: fields
//   split on single spaces, addresses by inet_pton, the v2 fields by offset.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/header.hpp"

namespace {

using qel::proxy::Header;
using qel::proxy::kMaxHeaderBytes;
using qel::proxy::kMaxV1Bytes;
using qel::proxy::Read;
using qel::proxy::Result;
using qel::proxy::Status;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string describe(const Result& r) {
  if (r.status == Status::NeedMore) return "need more";
  if (r.status == Status::Invalid) return "invalid: " + r.why;
  const Header& h = r.header;
  auto bits = [](const qel::sets::Address& a) {
    std::string s = a.ipv6 ? "6:" : "4:";
    for (int i = 15; i >= 0; --i) {
      s += std::to_string(static_cast<unsigned>(a.bits >> (8 * i)) & 255) + ".";
    }
    return s;
  };
  return "v" + std::to_string(h.version) + " kind " + std::to_string(static_cast<int>(h.kind)) +
         " " + bits(h.source) + " " + std::to_string(h.sourcePort) + " " + bits(h.destination) +
         " " + std::to_string(h.destinationPort) + " length " + std::to_string(h.length);
}

// Reads exactly `bytes` from a heap block of their own size.
Result readExactly(std::string_view bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return Read(std::span<const std::uint8_t>(copy.data(), copy.size()));
}

// ---- The reference ---------------------------------------------------------

std::optional<qel::sets::Address> referenceAddress(std::string_view text, bool ipv6) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton would stop there
  const std::string s(text);
  unsigned char b[16];
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, s.c_str(), b) != 1) return std::nullopt;
  qel::sets::Address a{ipv6, 0};
  for (int i = 0; i < (ipv6 ? 16 : 4); ++i) a.bits = a.bits << 8 | b[i];
  return a;
}

std::optional<std::uint16_t> referencePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const unsigned long v = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The header a v1 line at the start of `data` makes, if it is one: the
// line up to the first CRLF within 107 bytes, with no other CR or LF.
std::optional<Header> referenceV1(std::string_view data) {
  const std::size_t end = data.substr(0, kMaxV1Bytes).find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = data.substr(0, end);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  Header h;
  h.version = 1;
  h.length = end + 2;
  if (line == "PROXY UNKNOWN" || line.starts_with("PROXY UNKNOWN ")) return h;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != 6 || fields[0] != "PROXY") return std::nullopt;
  if (fields[1] != "TCP4" && fields[1] != "TCP6") return std::nullopt;
  const bool ipv6 = fields[1] == "TCP6";
  const auto source = referenceAddress(fields[2], ipv6);
  const auto destination = referenceAddress(fields[3], ipv6);
  const auto sourcePort = referencePort(fields[4]);
  const auto destinationPort = referencePort(fields[5]);
  if (!source || !destination || !sourcePort || !destinationPort) return std::nullopt;
  h.kind = Header::Kind::Proxy;
  h.source = *source;
  h.destination = *destination;
  h.sourcePort = *sourcePort;
  h.destinationPort = *destinationPort;
  return h;
}

// The header a whole v2 block at the start of `data` makes, if it is one.
std::optional<Header> referenceV2(std::string_view data) {
  static const std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
  if (data.size() < 16 || !data.starts_with(kSignature)) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  const std::size_t length = 16 + (std::size_t{byte(14)} << 8 | byte(15));
  if (byte(12) != 0x20 && byte(12) != 0x21) return std::nullopt;
  if (length > kMaxHeaderBytes || data.size() < length) return std::nullopt;
  Header h;
  h.version = 2;
  h.length = length;
  if (byte(12) == 0x20) {
    h.kind = Header::Kind::Local;
    return h;
  }
  if (byte(13) == 0x00) return h;
  const bool ipv6 = byte(13) == 0x21;
  if (byte(13) != 0x11 && !ipv6) return std::nullopt;
  const std::size_t size = ipv6 ? 16 : 4;
  if (length < 16 + 2 * size + 4) return std::nullopt;
  h.kind = Header::Kind::Proxy;
  h.source.ipv6 = h.destination.ipv6 = ipv6;
  for (std::size_t i = 0; i < size; ++i) {
    h.source.bits = h.source.bits << 8 | byte(16 + i);
    h.destination.bits = h.destination.bits << 8 | byte(16 + size + i);
  }
  h.sourcePort = static_cast<std::uint16_t>(byte(16 + 2 * size) << 8 | byte(17 + 2 * size));
  h.destinationPort = static_cast<std::uint16_t>(byte(18 + 2 * size) << 8 | byte(19 + 2 * size));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result r = Read(std::span<const std::uint8_t>(data, size));
  const std::string got = describe(r);

  const std::optional<Header> reference =
      size > 0 && data[0] == 'P' ? referenceV1(input) : referenceV2(input);
  if (reference) {
    if (got != describe(Result{Status::Done, *reference, ""})) fail("reference disagrees", got);
  } else if (r.status == Status::Done) {
    fail("a header the reference refuses", got);
  }

  switch (r.status) {
    case Status::Invalid: {
      if (r.why.empty()) fail("no reason");
      for (const char c : r.why) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fail("control byte in reason", r.why);
        }
      }
      for (const std::string& more :
           {std::string("\r\n"), std::string(input), std::string(kMaxHeaderBytes, '\0')}) {
        if (readExactly(std::string(input) + more).status != Status::Invalid) {
          fail("Invalid became something else", got);
        }
      }
      break;
    }
    case Status::NeedMore: {
      if (size >= kMaxHeaderBytes) fail("needs more past the limit");
      for (const std::size_t n : {std::size_t{0}, size / 2, size - (size > 0)}) {
        if (readExactly(input.substr(0, n)).status != Status::NeedMore) {
          fail("a prefix of a prefix is not one", got);
        }
      }
      break;
    }
    case Status::Done: {
      const Header& h = r.header;
      const std::size_t limit = h.version == 1 ? kMaxV1Bytes : kMaxHeaderBytes;
      if (h.length == 0 || h.length > size || h.length > limit) fail("length out of range", got);
      const std::string_view header = input.substr(0, h.length);
      if (describe(readExactly(header)) != got) fail("the header alone reads otherwise", got);
      if (describe(readExactly(std::string(header) + "PROXY UNKNOWN\r\n")) != got) {
        fail("what follows the header changed it", got);
      }
      for (const std::size_t n : {std::size_t{0}, h.length / 2, h.length - 1}) {
        if (readExactly(header.substr(0, n)).status != Status::NeedMore) {
          fail("a proper prefix of a header is not NeedMore", got);
        }
      }
      break;
    }
  }
  return 0;
}
