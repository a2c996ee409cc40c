// The PROXY protocol header reader: whole headers of both versions with what
// follows them left alone, hostile and malformed ones refused at the first
// byte that rules them out (never earlier), and bytes arriving one at a time.
// The writer: what it writes, read back by the reader.
#include "proxy/header.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/write.hpp"

namespace qel::proxy {
namespace {

using namespace std::string_literals;

std::string addressText(const sets::Address& a) {
  char out[INET6_ADDRSTRLEN] = {};
  if (a.ipv6) {
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(a.bits >> (8 * (15 - i)));
    inet_ntop(AF_INET6, b, out, sizeof out);
  } else {
    const std::uint32_t v = htonl(static_cast<std::uint32_t>(a.bits));
    inet_ntop(AF_INET, &v, out, sizeof out);
  }
  return out;
}

// "192.0.2.7:51324", "[2001:db8::7]:51324".
std::string endpoint(const sets::Address& a, std::uint16_t port) {
  const std::string text = a.ipv6 ? "[" + addressText(a) + "]" : addressText(a);
  return text + ":" + std::to_string(port);
}

// A result in one line: "need more", "invalid: WHY" or, for a header, its
// version, kind, addresses and length ("v1 proxy 1.2.3.4:5 > [::1]:10, 32 bytes").
std::string describe(const Result& r) {
  if (r.status == Status::NeedMore) return "need more";
  if (r.status == Status::Invalid) return "invalid: " + r.why;
  const Header& h = r.header;
  std::string s = "v" + std::to_string(h.version);
  switch (h.kind) {
    case Header::Kind::Proxy:
      s += " proxy " + endpoint(h.source, h.sourcePort) + " > " +
           endpoint(h.destination, h.destinationPort);
      break;
    case Header::Kind::Local:
      s += " local";
      break;
    case Header::Kind::Unknown:
      s += " unknown";
      break;
  }
  return s + ", " + std::to_string(h.length) + " bytes";
}

// The bytes as a server would see them arrive, one at a time: the result and
// how many bytes had arrived when Read stopped answering NeedMore (or all of
// them).
struct Arrival {
  Result result;
  std::size_t at = 0;
};

Arrival arriveByteByByte(std::string_view bytes) {
  Arrival a;
  for (a.at = 0; a.at <= bytes.size(); ++a.at) {
    a.result = Read(bytes.substr(0, a.at));
    if (a.result.status != Status::NeedMore) break;
  }
  return a;
}

// Version 2 headers: the signature, version and command, family, length, body.
const std::string kSignature = "\r\n\r\n\0\r\nQUIT\n"s;

std::string v2(int versionCommand, int family, const std::string& body) {
  std::string h = kSignature;
  h += static_cast<char>(versionCommand);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s += static_cast<char>(v);
  return s;
}

// 192.0.2.7:51324 > 198.51.100.1:443, and the same in IPv6 (2001:db8::7 >
// 2001:db8::1).
const std::string kTcp4Block = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xc8, 0x7c, 0x01, 0xbb});
const std::string kTcp6Block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xc8, 0x7c, 0x01, 0xbb});
// ALPN "h2", authority "example.com", and a NOOP of three bytes.
const std::string kTlvs = bytes({0x01, 0, 2}) + "h2" + bytes({0x02, 0, 11}) + "example.com" +
                          bytes({0x04, 0, 3, 0, 0, 0});

const std::string kFullIpv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";  // 39 bytes

TEST(Read, WholeHeadersLeaveWhatFollowsAlone) {
  struct Row {
    std::string header, expected;
  };
  const Row rows[] = {
      {"PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n",
       "v1 proxy 192.0.2.7:51324 > 198.51.100.1:443, 45 bytes"},
      {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n",
       "v1 proxy 255.255.255.255:65535 > 255.255.255.255:65535, 56 bytes"},
      {"PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n", "v1 proxy 0.0.0.0:0 > 0.0.0.0:0, 32 bytes"},
      {"PROXY TCP6 2001:db8::7 2001:DB8::1 51324 443\r\n",
       "v1 proxy [2001:db8::7]:51324 > [2001:db8::1]:443, 46 bytes"},
      {"PROXY TCP6 " + kFullIpv6 + " " + kFullIpv6 + " 65535 65535\r\n",
       "v1 proxy [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 > "
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535, 104 bytes"},
      // A mapped IPv4 address stays IPv6, as sent.
      {"PROXY TCP6 ::ffff:192.0.2.7 :: 1 2\r\n",
       "v1 proxy [::ffff:192.0.2.7]:1 > [::]:2, 36 bytes"},
      {"PROXY UNKNOWN\r\n", "v1 unknown, 15 bytes"},
      {"PROXY UNKNOWN \r\n", "v1 unknown, 16 bytes"},
      {"PROXY UNKNOWN anything \x01\xff at all\r\n", "v1 unknown, 34 bytes"},
      // The longest line there is.
      {"PROXY UNKNOWN " + kFullIpv6 + " " + kFullIpv6 + " 65535 65535\r\n",
       "v1 unknown, 107 bytes"},
      {v2(0x21, 0x11, kTcp4Block), "v2 proxy 192.0.2.7:51324 > 198.51.100.1:443, 28 bytes"},
      {v2(0x21, 0x11, kTcp4Block + kTlvs), "v2 proxy 192.0.2.7:51324 > 198.51.100.1:443, 53 bytes"},
      {v2(0x21, 0x21, kTcp6Block), "v2 proxy [2001:db8::7]:51324 > [2001:db8::1]:443, 52 bytes"},
      {v2(0x21, 0x21, kTcp6Block + kTlvs),
       "v2 proxy [2001:db8::7]:51324 > [2001:db8::1]:443, 77 bytes"},
      // LOCAL: the family and any bytes are ignored.
      {v2(0x20, 0x00, ""), "v2 local, 16 bytes"},
      {v2(0x20, 0x11, kTcp4Block), "v2 local, 28 bytes"},
      {v2(0x20, 0x31, "x"), "v2 local, 17 bytes"},
      {v2(0x20, 0xff, ""), "v2 local, 16 bytes"},
      // UNSPEC: no client named, whatever the bytes.
      {v2(0x21, 0x00, ""), "v2 unknown, 16 bytes"},
      {v2(0x21, 0x00, kTcp4Block + kTlvs), "v2 unknown, 53 bytes"},
      // At the size limit.
      {v2(0x21, 0x11, kTcp4Block + bytes({0x04, 0x0f, 0xe1}) + std::string(4065, 'z')),
       "v2 proxy 192.0.2.7:51324 > 198.51.100.1:443, 4096 bytes"},
  };
  // What the client sends next, another header included: never read.
  const std::string follows[] = {"", "GET / HTTP/1.1\r\n\r\n",
                                 "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\r\n", v2(0x21, 0x11, kTcp4Block),
                                 "\r\n\r\n"};
  for (const Row& row : rows) {
    for (const std::string& next : follows) {
      const std::string data = row.header + next;
      EXPECT_EQ(describe(Read(data)), row.expected) << describe(Read(row.header)) << " + " << next;
      // The server's view: every byte before the last is a prefix.
      const Arrival a = arriveByteByByte(data);
      EXPECT_EQ(a.at, row.header.size()) << row.expected;
      EXPECT_EQ(describe(a.result), row.expected);
    }
  }
}

TEST(Read, RefusesAtTheFirstByteThatRulesAHeaderOut) {
  struct Row {
    std::string data;
    std::size_t at;  // bytes that had arrived when it became Invalid
    std::string why;
  };
  const std::string notAHeader = "not a PROXY protocol header";
  const std::string a45 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  const Row rows[] = {
      // Neither version.
      {"GET / HTTP/1.1\r\n", 1, notAHeader},
      {"proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 1, notAHeader},
      {"PROXI", 5, notAHeader},
      {"PROXY\r\n", 6, notAHeader},
      {"\r\n\r\nGET /", 5, notAHeader},
      {"\r\n\r\n\0\r\nQUIT\r\n"s, 12, notAHeader},
      {"\x16\x03\x01", 1, notAHeader},
      // Version 2: version, command, family, length.
      {kSignature + "\x11\x11", 13, "PROXY v2 header has version 1, not 2"},
      {kSignature + "\x31\x11", 13, "PROXY v2 header has version 3, not 2"},
      {kSignature + "\x01\x11", 13, "PROXY v2 header has version 0, not 2"},
      {kSignature + "\x22\x11", 13,
       "PROXY v2 header has command 2, neither LOCAL (0) nor PROXY (1)"},
      {kSignature + "\x2f\x11", 13,
       "PROXY v2 header has command 15, neither LOCAL (0) nor PROXY (1)"},
      {v2(0x21, 0x12, kTcp4Block), 14,
       "PROXY v2 header is for UDP over IPv4 (0x12), not TCP over IP"},
      {v2(0x21, 0x22, kTcp6Block), 14,
       "PROXY v2 header is for UDP over IPv6 (0x22), not TCP over IP"},
      {v2(0x21, 0x31, std::string(216, 'u')), 14,
       "PROXY v2 header is for a UNIX stream socket (0x31), not TCP over IP"},
      {v2(0x21, 0x32, std::string(216, 'u')), 14,
       "PROXY v2 header is for a UNIX datagram socket (0x32), not TCP over IP"},
      {v2(0x21, 0x13, kTcp4Block), 14,
       "PROXY v2 header has unknown address family and protocol 0x13"},
      {v2(0x21, 0x41, kTcp4Block), 14,
       "PROXY v2 header has unknown address family and protocol 0x41"},
      {v2(0x21, 0x10, kTcp4Block), 14,
       "PROXY v2 header has unknown address family and protocol 0x10"},
      {v2(0x21, 0x11, kTcp4Block.substr(0, 8)), 16,
       "PROXY v2 header has 8 address bytes, fewer than the 12 of TCP over IPv4"},
      {v2(0x21, 0x21, kTcp4Block), 16,
       "PROXY v2 header has 12 address bytes, fewer than the 36 of TCP over IPv6"},
      {v2(0x21, 0x11, kTcp4Block + std::string(4069, 'z')), 16,
       "PROXY v2 header of 4097 bytes is over the 4096-byte limit"},
      {kSignature + "\x21\x11\xff\xff", 16,
       "PROXY v2 header of 65551 bytes is over the 4096-byte limit"},
      {kSignature + "\x20\x00\xff\xff"s, 16,
       "PROXY v2 header of 65551 bytes is over the 4096-byte limit"},
      // Version 1: the line's end.
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", 31,
       "PROXY v1 line ends in a line feed without a carriage return"},
      {"PROXY TCP4 1.2.3.4\n", 19, "PROXY v1 line ends in a line feed without a carriage return"},
      {"PROXY UNKNOWN\n", 14, "PROXY v1 line ends in a line feed without a carriage return"},
      {"PROXY UNKNOWN a\nb\r\n", 16, "PROXY v1 line ends in a line feed without a carriage return"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rGET", 32,
       "PROXY v1 line has a carriage return without a line feed"},
      {"PROXY UNKNOWN\r\r\n", 15, "PROXY v1 line has a carriage return without a line feed"},
      // No CRLF within 107 bytes: the CR must come by the 106th.
      {"PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", 106,
       "PROXY v1 header longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", 106,
       "PROXY v1 header longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\r\n", 107,
       "PROXY v1 line has a carriage return without a line feed"},
      // Addresses that fit one at a time but not both with the ports.
      {"PROXY TCP6 " + a45 + " " + a45 + " 1 2\r\n", 102, "PROXY v1 header longer than 107 bytes"},
      {"PROXY TCP6 " + a45 + " " + kFullIpv6 + "0 1 2\r\n", 97,
       "PROXY v1 destination address 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff0' is not an IPv6 "
       "address"},
      // Fields.
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", 8,
       "PROXY v1 protocol 'UDP4' is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY TCP44 1.2.3.4 5.6.7.8 1 2\r\n", 11,
       "PROXY v1 protocol 'TCP44' is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY UNKNOWNX\r\n", 14, "PROXY v1 protocol 'UNKNOWNX' is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY \x1b[2J\r\n", 7, "PROXY v1 protocol '\\x1b[2J' is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY  TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 7, "PROXY v1 header has two spaces in a row"},
      {"PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", 12, "PROXY v1 header has two spaces in a row"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8  2\r\n", 28, "PROXY v1 header has two spaces in a row"},
      {"PROXY TCP4\r\n", 11, "PROXY v1 line ends before the source address"},
      {"PROXY TCP4 \r\n", 12, "PROXY v1 line ends before the source address"},
      {"PROXY TCP4 1.2.3.4\r\n", 19, "PROXY v1 line ends before the destination address"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", 29, "PROXY v1 line ends before the destination port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", 31,
       "PROXY v1 line goes on after the destination port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 31,
       "PROXY v1 line goes on after the destination port"},
      {"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", 17,
       "PROXY v1 source address '1.2.3' is not an IPv4 address"},
      {"PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", 20,
       "PROXY v1 source address '1.2.3.256' is not an IPv4 address"},
      {"PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n", 19,
       "PROXY v1 source address '1.2.3.04' is not an IPv4 address"},
      {"PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", 25,
       "PROXY v1 destination address '5.6.7' is not an IPv4 address"},
      {"PROXY TCP4 ::1 5.6.7.8 1 2\r\n", 12,
       "PROXY v1 source address '::1' is not an IPv4 address"},
      {"PROXY TCP4 ::ffff:1.2.3.4 5.6.7.8 1 2\r\n", 12,
       "PROXY v1 source address '::ffff:1.2.3.4' is not an IPv4 address"},
      {"PROXY TCP6 1.2.3.4 ::1 1 2\r\n", 13,
       "PROXY v1 source address '1.2.3.4' is not an IPv6 address"},
      {"PROXY TCP6 ::1 1:2:3:4:5:6:7:8:9 1 2\r\n", 31,
       "PROXY v1 destination address '1:2:3:4:5:6:7:8:9' is not an IPv6 address"},
      {"PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", 19,
       "PROXY v1 source address 'fe80::1%eth0' is not an IPv6 address"},
      {"PROXY TCP4 1.2\0.3.4 5.6.7.8 1 2\r\n"s, 15,
       "PROXY v1 source address '1.2\\x00.3.4' is not an IPv4 address"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", 32,
       "PROXY v1 source port '65536' is not a number from 0 to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", 34,
       "PROXY v1 destination port '99999' is not a number from 0 to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 655350\r\n", 35,
       "PROXY v1 destination port '655350' is not a number from 0 to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 8o 2\r\n", 29,
       "PROXY v1 source port '8o' is not a number from 0 to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", 28,
       "PROXY v1 source port '-1' is not a number from 0 to 65535"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", 29, "PROXY v1 source port '080' has a leading zero"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 00\r\n", 31,
       "PROXY v1 destination port '00' has a leading zero"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(Read(row.data)), "invalid: " + row.why) << row.data;
    const Arrival a = arriveByteByByte(row.data);
    EXPECT_EQ(a.at, row.at) << row.data;
    // Nothing that arrives later makes it a header.
    for (const std::string& more : {"\r\n"s, " 1 2\r\n"s, std::string(5000, '\0')}) {
      EXPECT_EQ(Read(row.data + more).status, Status::Invalid) << row.data;
    }
  }
}

TEST(Read, NeedsMoreUntilTheHeaderOrTheLimit) {
  EXPECT_EQ(describe(Read("")), "need more");
  EXPECT_EQ(describe(Read(std::span<const std::uint8_t>())), "need more");
  // A v2 header at the limit needs every byte; a server's buffer of
  // kMaxHeaderBytes always reaches an answer.
  const std::string atLimit = v2(0x21, 0x00, std::string(kMaxHeaderBytes - 16, 'z'));
  EXPECT_EQ(describe(Read(std::string_view(atLimit).substr(0, kMaxHeaderBytes - 1))), "need more");
  EXPECT_EQ(describe(Read(atLimit)), "v2 unknown, 4096 bytes");
  // A v1 line stays a prefix up to its 105th byte without CR, never beyond.
  const std::string unknown = "PROXY UNKNOWN " + std::string(200, 'x');
  EXPECT_EQ(describe(Read(unknown.substr(0, 105))), "need more");
  EXPECT_EQ(Read(unknown.substr(0, 106)).status, Status::Invalid);
}

// Every prefix of an address of any shape, as a v1 field still arriving, is
// a prefix of a header: the reader never refuses an address before its end.
// And text that no bytes complete is refused, checked against inet_pton
// with completions longer than the reader tries.
std::vector<std::string> addressesOfEveryShape() {
  std::vector<std::string> out = {"0.0.0.0",
                                  "255.255.255.255",
                                  "1.22.133.4",
                                  "::",
                                  "::1",
                                  "1::",
                                  "1:2:3:4:5:6:7:8",
                                  "1:2:3:4:5:6:7::",
                                  "::2:3:4:5:6:7:8",
                                  "::ffff:1.2.3.4",
                                  "1:2:3:4:5:6:1.2.3.4",
                                  "1::2:3:4:5:6:7",
                                  "ABCD:ef01::0000:1",
                                  "0000:0000:0000:0000:0000:0000:0000:0000",
                                  "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"};
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    // Eight groups of 1-4 hex digits, a gap somewhere, maybe an IPv4 tail.
    const bool tail = rng() % 3 == 0;
    const int groups = tail ? 6 : 8;
    const int gapAt = static_cast<int>(rng() % (groups + 1)) - 1;  // -1: no gap
    const int gapLength = gapAt < 0 ? 0 : 1 + static_cast<int>(rng() % (groups - gapAt));
    std::string s;
    for (int g = 0; g < groups;) {
      if (g == gapAt) {
        s += "::";
        g += gapLength;
        continue;
      }
      if (!s.empty() && s.back() != ':') s += ':';
      const int digits = 1 + static_cast<int>(rng() % 4);
      for (int d = 0; d < digits; ++d) s += "0123456789abcdefABCDEF"[rng() % 22];
      ++g;
    }
    if (tail) {
      if (!s.empty() && s.back() != ':') s += ':';
      for (int p = 0; p < 4; ++p) s += (p ? "." : "") + std::to_string(rng() % 256);
    }
    out.push_back(s);
  }
  return out;
}

TEST(Read, AnAddressIsNeverRefusedBeforeItsEnd) {
  for (const std::string& address : addressesOfEveryShape()) {
    unsigned char buffer[16];
    const bool ipv6 = address.find(':') != std::string::npos;
    ASSERT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), buffer), 1) << address;
    const std::string family = ipv6 ? "TCP6 " : "TCP4 ";
    const std::string other = ipv6 ? "::1" : "10.0.0.1";
    for (const std::string& line : {"PROXY " + family + address + " " + other + " 1 2\r\n",
                                    "PROXY " + family + other + " " + address + " 1 2\r\n"}) {
      const Arrival a = arriveByteByByte(line);
      EXPECT_EQ(a.at, line.size()) << line << describe(a.result);
      EXPECT_EQ(a.result.status, Status::Done) << line << describe(a.result);
    }
  }
}

TEST(Read, AnAddressNothingCompletesIsRefused) {
  // Short texts over the bytes of addresses, as the source field still
  // arriving: a prefix exactly when inet_pton reads some completion by up to
  // seven more of those bytes (the reader tries at most five).
  const std::string alphabet = "0:.a9";
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0, length = 0; length < 4; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : alphabet) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  std::vector<std::string> suffixes = {""};
  for (std::size_t i = 0; suffixes[i].size() < 7; ++i) {
    for (const char c : std::string("0:.")) suffixes.push_back(suffixes[i] + c);
  }
  for (const std::string& text : texts) {
    for (const bool ipv6 : {false, true}) {
      bool completes = false;
      for (const std::string& suffix : suffixes) {
        unsigned char buffer[16];
        const std::string whole = text + suffix;
        if (inet_pton(ipv6 ? AF_INET6 : AF_INET, whole.c_str(), buffer) == 1 &&
            (ipv6 == (whole.find(':') != std::string::npos))) {
          completes = true;
          break;
        }
      }
      const std::string data = std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + text;
      EXPECT_EQ(Read(data).status, completes ? Status::NeedMore : Status::Invalid) << data;
    }
  }
}

// Both forms of each connection read back as the same connection; IPv4 and
// IPv4-mapped addresses are written as TCP over IPv4 only when both are.
TEST(Write, ReadsBackAsWritten) {
  struct Row {
    std::string source;
    std::uint16_t sourcePort;
    std::string destination;
    std::uint16_t destinationPort;
    std::string v1;    // the line written
    std::string read;  // both forms read back: "SOURCE > DESTINATION"
  };
  const Row rows[] = {
      {"192.0.2.7", 51324, "198.51.100.1", 443, "PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n",
       "192.0.2.7:51324 > 198.51.100.1:443"},
      {"::ffff:192.0.2.7", 51324, "::ffff:198.51.100.1", 443,
       "PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n", "192.0.2.7:51324 > 198.51.100.1:443"},
      {"192.0.2.7", 1, "::ffff:10.0.0.1", 2, "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\r\n",
       "192.0.2.7:1 > 10.0.0.1:2"},
      {"0.0.0.0", 0, "255.255.255.255", 65535, "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n",
       "0.0.0.0:0 > 255.255.255.255:65535"},
      {"2001:db8::7", 51324, "2001:db8::1", 443, "PROXY TCP6 2001:db8::7 2001:db8::1 51324 443\r\n",
       "[2001:db8::7]:51324 > [2001:db8::1]:443"},
      // One side IPv6: the other is mapped, mapped or not as it came.
      {"192.0.2.7", 51324, "2001:db8::1", 443,
       "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::1 51324 443\r\n",
       "[::ffff:192.0.2.7]:51324 > [2001:db8::1]:443"},
      {"::1", 7, "::ffff:127.0.0.1", 8, "PROXY TCP6 ::1 ::ffff:127.0.0.1 7 8\r\n",
       "[::1]:7 > [::ffff:127.0.0.1]:8"},
      {"::", 0, kFullIpv6, 65535, "PROXY TCP6 :: " + kFullIpv6 + " 0 65535\r\n",
       "[::]:0 > [" + kFullIpv6 + "]:65535"},
  };
  for (const Row& row : rows) {
    const Addresses a{*sets::ParseAddress(row.source), row.sourcePort,
                      *sets::ParseAddress(row.destination), row.destinationPort};
    const std::string v1 = WriteV1(a), v2 = WriteV2(a);
    EXPECT_EQ(v1, row.v1);
    EXPECT_EQ(describe(Read(v1)),
              "v1 proxy " + row.read + ", " + std::to_string(v1.size()) + " bytes");
    // No TLV: 16 bytes, then 12 address bytes for IPv4 or 36 for IPv6.
    const bool ipv4 = row.v1.starts_with("PROXY TCP4");
    EXPECT_EQ(v2.size(), ipv4 ? 28u : 52u) << row.v1;
    EXPECT_EQ(describe(Read(v2)),
              "v2 proxy " + row.read + ", " + std::to_string(v2.size()) + " bytes");
  }
}

}  // namespace
}  // namespace qel::proxy
