// Address and port sets: reading literals and files (every message exact),
// addresses read as inet_pton reads them, and membership against a plain
// reference that tries every prefix in turn, on random sets of every shape.
#include "sets/read.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sets/address.hpp"
#include "sets/endpoint.hpp"
#include "sets/sets.hpp"

namespace qel::sets {
namespace {

// ---- Reading literals ------------------------------------------------------

struct LiteralCase {
  std::string text;
  // For a literal that reads: "addresses N" or "ports N" (N: Size()); for one
  // that does not: the offset and the message.
  std::string expected;
};

std::string outcome(std::string_view text) {
  const auto r = ReadSetLiteral(text);
  if (!r.ok()) return std::to_string(r.error().offset) + " " + r.error().message;
  if (const auto* a = std::get_if<AddressSet>(&r.value())) {
    return "addresses " + std::to_string(a->Size());
  }
  return "ports " + std::to_string(std::get<PortSet>(r.value()).Size());
}

TEST(ReadSetLiteral, ReadsOrNamesTheMalformedEntry) {
  const std::string longEntry(100, 'x');
  const LiteralCase cases[] = {
      {"10.0.0.0/8, 192.168.7.1", "addresses 2"},
      {"  ,,10.0.0.0/8,,\t\n2001:db8::/32 ::1 ,\r\n", "addresses 3"},
      {"10.0.0.0/8 10.0.0.0/8", "addresses 2"},  // entries as given
      {"0.0.0.0/0,::/0,255.255.255.255/32,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
       "addresses 4"},
      {"10.0.0.0/008", "addresses 1"},
      {"22, 80, 443, 8000-8100", "ports 4"},
      {"0 65535 0-65535 7-7", "ports 4"},
      {"0080", "ports 1"},
      // Nothing to read.
      {"", "0 the set is empty: it names no address, prefix or port"},
      {" ,\n,\t", "0 the set is empty: it names no address, prefix or port"},
      // Addresses and prefixes.
      {"10.0.0.0/8, 300.1.1.1", "12 offset 12: '300.1.1.1' is not an address or prefix"},
      {"10.0.0.0/33",
       "0 offset 0: '10.0.0.0/33' is not an address or prefix: the length is above 32"},
      {"::1, 2001:db8::/129",
       "5 offset 5: '2001:db8::/129' is not an address or prefix: the length is above 128"},
      {"010.0.0.1",
       "0 offset 0: '010.0.0.1' is not an address or prefix: a part with a leading zero "
       "could be read as octal"},
      {"::ffff:1.2.3.04",
       "0 offset 0: '::ffff:1.2.3.04' is not an address or prefix: a part with a leading zero "
       "could be read as octal"},
      {"fe80::1%eth0",
       "0 offset 0: 'fe80::1%eth0' is not an address or prefix: a set holds no zones"},
      {"fe80::%eth0/64",
       "0 offset 0: 'fe80::%eth0/64' is not an address or prefix: a set holds no zones"},
      {"10.0.0.1%eth0", "0 offset 0: '10.0.0.1%eth0' is not an address or prefix"},
      {"fe80::1%", "0 offset 0: 'fe80::1%' is not an address or prefix"},
      {"10.0.0.0/", "0 offset 0: '10.0.0.0/' is not an address or prefix"},
      {"10.0.0.0/8/8", "0 offset 0: '10.0.0.0/8/8' is not an address or prefix"},
      {"10.0.0.0/0008", "0 offset 0: '10.0.0.0/0008' is not an address or prefix"},
      {"10.0.0.0/-1", "0 offset 0: '10.0.0.0/-1' is not an address or prefix"},
      {"[::1]", "0 offset 0: '[::1]' is not an address or prefix"},
      {"1.2.3", "0 offset 0: '1.2.3' is not an address or prefix"},
      {"::1 99999", "4 offset 4: '99999' is not an address or prefix"},
      {longEntry,
       "0 offset 0: '" + std::string(64, 'x') + "...' (100 bytes) is not an address or prefix"},
      // Ports and ranges.
      {"80-20", "0 offset 0: '80-20' is not a port or port range: it ends before it starts"},
      {"22, 65536", "4 offset 4: '65536' is not a port or port range: ports run from 0 to 65535"},
      {"1-99999999999999999999999",
       "0 offset 0: '1-99999999999999999999999' is not a port or port range: ports run from 0 "
       "to 65535"},
      {"22 80-", "3 offset 3: '80-' is not a port or port range"},
      {"-", "0 offset 0: '-' is not a port or port range"},
      {"-5", "0 offset 0: '-5' is not a port or port range"},
      {"1-2-3", "0 offset 0: '1-2-3' is not a port or port range"},
      {"22,http", "3 offset 3: 'http' is not a port or port range"},
      // One kind to a set.
      {"10.0.0.1, 22", "10 offset 10: '22' is a port, in a set of addresses"},
      {"::1 8000-8100", "4 offset 4: '8000-8100' is a port, in a set of addresses"},
      {"22, 10.0.0.1", "4 offset 4: '10.0.0.1' is an address, in a set of ports"},
      {"22 2001:db8::/32", "3 offset 3: '2001:db8::/32' is a prefix, in a set of ports"},
  };
  for (const LiteralCase& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ReadSetLiteral, ErrorKeepsTheEntryAsWritten) {
  const auto r = ReadSetLiteral("10.0.0.0/8,\t300.1.1.1 ::1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().offset, 12u);
  EXPECT_EQ(r.error().entry, "300.1.1.1");
}

AddressSet addresses(std::string_view literal) {
  auto r = ReadSetLiteral(literal);
  EXPECT_TRUE(r.ok()) << literal;
  if (!r.ok()) return {};
  EXPECT_TRUE(std::holds_alternative<AddressSet>(r.value())) << literal;
  return std::get<AddressSet>(std::move(r).value());
}

// What the literal holds, and where it stops.
TEST(ReadSetLiteral, Membership) {
  struct Row {
    std::string literal;
    std::vector<std::string> in, out;
  };
  const Row rows[] = {
      // Bits below the length are cleared, as most tools read such a prefix.
      {"10.0.0.1/8", {"10.0.0.0", "10.0.0.1", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"192.168.7.1", {"192.168.7.1", "::ffff:192.168.7.1"}, {"192.168.7.0", "192.168.7.2"}},
      {"2001:db8::/32",
       {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:DB8::1"},
       {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::", "32.1.13.184"}},
      {"::1", {"::1", "0:0:0:0:0:0:0:1"}, {"::", "::2", "0.0.0.1", "::ffff:0.0.0.1"}},
      // An entry inside ::ffff:0:0/96 is the IPv4 block it stands for.
      {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.1.2.3", "::ffff:a01:203"}, {"11.0.0.0"}},
      {"::ffff:0:0/96", {"0.0.0.0", "255.255.255.255"}, {"::", "::fffe:ffff:ffff", "::1:0:0:0"}},
      // IPv6 prefixes that are not inside it cover IPv6 peers only.
      {"::/0", {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, {"1.2.3.4"}},
      {"::/80", {"::", "::fffe:ffff:ffff"}, {"::ffff:1.2.3.4", "1.2.3.4"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "::ffff:1.2.3.4"}, {"::", "::1.2.3.4"}},
      // Prefixes longer than 64 bits and blocks of 64 or fewer, together.
      {"2001:db8::/64, 2001:db8:0:1::5/128, 2001:db8:0:2::/65",
       {"2001:db8::ffff", "2001:db8:0:1::5", "2001:db8:0:2:7fff:ffff:ffff:ffff"},
       {"2001:db8:0:1::4", "2001:db8:0:1::6", "2001:db8:0:2:8000::"}},
      // Only an address as the server shows it is looked up.
      {"10.0.0.0/8",
       {"10.0.0.1"},
       {"010.0.0.1", "10.0.0.0/8", "10.0.0.1 ", "[10.0.0.1]", "", "10.1", "ten"}},
      {"fe80::/10", {"fe80::1"}, {"fe80::1%eth0", "[fe80::1]", "fe80::/10"}},
  };
  for (const Row& row : rows) {
    const AddressSet set = addresses(row.literal);
    for (const auto& ip : row.in) EXPECT_TRUE(set.Contains(ip)) << row.literal << " " << ip;
    for (const auto& ip : row.out) EXPECT_FALSE(set.Contains(ip)) << row.literal << " " << ip;
  }
}

TEST(PortSet, HoldsTheRangesAsWritten) {
  auto r = ReadSetLiteral("22, 80 443 8000-8100,0,65535 63-64 127-128");
  ASSERT_TRUE(r.ok());
  const PortSet& ports = std::get<PortSet>(r.value());
  std::vector<std::int64_t> in;
  for (std::int64_t p = 0; p <= 65535; ++p) {
    if (ports.Contains(p)) in.push_back(p);
  }
  std::vector<std::int64_t> expected = {0, 22, 63, 64, 80, 127, 128, 443};
  for (std::int64_t p = 8000; p <= 8100; ++p) expected.push_back(p);
  expected.push_back(65535);
  EXPECT_EQ(in, expected);
  for (const std::int64_t p :
       {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 22}, INT64_MIN, INT64_MAX}) {
    EXPECT_FALSE(ports.Contains(p)) << p;
  }
  EXPECT_FALSE(PortSet().Contains(22));
  EXPECT_EQ(ports.Size(), 8u);
}

TEST(PortSet, WholeRangeInOneEntry) {
  auto r = ReadSetLiteral("0-65535");
  ASSERT_TRUE(r.ok());
  const PortSet& ports = std::get<PortSet>(r.value());
  for (std::int64_t p = 0; p <= 65535; ++p) ASSERT_TRUE(ports.Contains(p)) << p;
}

// ---- Reading set files -----------------------------------------------------

TEST(ReadSetText, ReadsLinesOrNamesTheMalformedOne) {
  struct Row {
    std::string content;
    std::string expected;  // "N entries", or the error
  };
  const Row rows[] = {
      {"", "0 entries"},
      {"# only a comment\n\n   \n\t# indented\n", "0 entries"},
      {"10.0.0.0/8\r\n192.168.0.1 # office\r\n  ::1  \n#\n2001:db8::/32", "4 entries"},
      {"10.0.0.0/8#no space before the comment\n", "1 entries"},
      {"\n\n\n\n\n\n\n\n\n\n\n300.1.1.1\n", "line 12: '300.1.1.1' is not an address or prefix"},
      {"10.0.0.0/8\r\n\r\n010.1.1.1\r\n",
       "line 3: '010.1.1.1' is not an address or prefix: a part with a leading zero could be "
       "read as octal"},
      {"10.0.0.1 10.0.0.2\n", "line 1: '10.0.0.1 10.0.0.2' is not an address or prefix"},
      {"10.0.0.0/8,\n", "line 1: '10.0.0.0/8,' is not an address or prefix"},
      {"22\n", "line 1: '22' is not an address or prefix"},
      {"::1\n::/200 # too long\n",
       "line 2: '::/200' is not an address or prefix: the length "
       "is above 128"},
      {"::1\nfe80::1%eth0",
       "line 2: 'fe80::1%eth0' is not an address or prefix: a set holds "
       "no zones"},
      {std::string("1.2.3.4\n\0\n", 10),
       "line 2: '" + std::string(1, '\0') + "' is not an address or prefix"},
  };
  for (const Row& row : rows) {
    const auto r = ReadSetText(row.content);
    EXPECT_EQ(r.ok() ? std::to_string(r.value().Size()) + " entries" : r.error(), row.expected)
        << row.content;
  }
  const auto r = ReadSetText("10.0.0.0/8 # a\n ::1\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().Contains("10.9.8.7"));
  EXPECT_TRUE(r.value().Contains("::1"));
  EXPECT_FALSE(r.value().Contains("11.0.0.0"));
}

class SetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/qel-sets-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(SetFile, ErrorsNameThePath) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Past the limit without writing a gigabyte: a sparse file.
  const std::string big = dir_ + "/big";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxSetFileBytes + 1), 0);
  ::close(fd);
  const std::string bad = write("bad", std::string(11, '\n') + "300.1.1.1\n");
  struct Row {
    std::string path, expected;
  };
  const Row rows[] = {
      {dir_ + "/missing", dir_ + "/missing: No such file or directory"},
      {dir_, dir_ + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},  // and does not wait for a writer
      {big, big + ": larger than the limit of 1073741824 bytes"},
      {bad, bad + ": line 12: '300.1.1.1' is not an address or prefix"},
  };
  for (const Row& row : rows) {
    const auto r = ReadSetFile(row.path);
    ASSERT_FALSE(r.ok()) << row.path;
    EXPECT_EQ(r.error(), row.expected);
  }
}

// Files are read in pieces: lines cut between two reads, a line longer than
// a piece, and a last line without a line feed.
TEST_F(SetFile, ReadsEveryLineAcrossPieces) {
  std::string content;
  std::vector<std::string> entries;
  for (int i = 0; content.size() < (5u << 20); ++i) {
    entries.push_back(std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + "." +
                      std::to_string(i / 62500 % 250) + ".0/" + std::to_string(16 + i % 17));
    content += entries.back() + (i % 7 == 0 ? "  # comment\r\n" : "\n");
  }
  content += "2001:db8::/48";
  entries.push_back("2001:db8::/48");
  const auto fromFile = ReadSetFile(write("set", content));
  ASSERT_TRUE(fromFile.ok()) << fromFile.error();
  EXPECT_EQ(fromFile.value().Size(), entries.size());
  for (const auto& e : entries) {
    const Prefix p = *ParsePrefix(e).prefix;
    Address first{p.ipv6, p.first}, last{p.ipv6, p.last()};
    ASSERT_TRUE(fromFile.value().Contains(first)) << e;
    ASSERT_TRUE(fromFile.value().Contains(last)) << e;
  }

  const std::string longLine(5 << 19, 'a');  // two and a half pieces
  const std::string path = write("long", "10.0.0.0/8\n" + longLine + "\n::1\n");
  const auto r = ReadSetFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), path + ": line 2: '" + std::string(64, 'a') +
                           "...' (2621440 bytes) is not an address or prefix");
}

// ---- Addresses as inet_pton reads them ---------------------------------------

// What inet_pton makes of `text`: "4 <hex>", "6 <hex>" or "none".
std::string pton(const std::string& text) {
  unsigned char bytes[16];
  auto hex = [&](int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", bytes[i]);
      s += b;
    }
    return s;
  };
  if (text.find('\0') != std::string::npos) return "none";
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return "4 " + hex(4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return "6 " + hex(16);
  return "none";
}

std::string ours(const std::string& text) {
  const auto a = ParseAddress(text);
  if (!a) return "none";
  std::string s = a->ipv6 ? "6 " : "4 ";
  char b[3];
  for (int i = a->ipv6 ? 15 : 3; i >= 0; --i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(a->bits >> (8 * i)) & 0xff);
    s += b;
  }
  return s;
}

TEST(ParseAddress, AgreesWithInetPton) {
  const char* const texts[] = {
      "0.0.0.0",
      "255.255.255.255",
      "256.0.0.0",
      "1.2.3",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "01.2.3.4",
      "0.0.0.00",
      "1.2.3.4 ",
      "+1.2.3.4",
      "1.2.3.1234",
      "::",
      ":::",
      "::1",
      "1::",
      "1:",
      ":1",
      "1::2::3",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "00001::",
      "0001::",
      "ABCD:ef01::",
      "g::",
      "::1.2.3.4",
      "::ffff:1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5::1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "::1.2.3.4:5",
      "::1.2.3",
      "::a.2.3.4",
      "::1234.1.1.1",
      "::01.2.3.4",
      "1.2.3.4::",
      "::1:",
      "1::2:",
      "fe80::1%eth0",
      "",
      ":",
      ".",
      "1:2",
  };
  for (const char* t : texts) EXPECT_EQ(ours(t), pton(t)) << t;
}

TEST(ParseAddress, AgreesWithInetPtonOnRandomTexts) {
  std::mt19937_64 rng(20240611);
  const std::string alphabet = "0123456789abcdefABCDEF::::....%/ g";
  const char* const seeds[] = {
      "192.168.7.1", "2001:db8::1", "::ffff:10.0.0.1", "1:2:3:4:5:6:7:8",
      "::",          "fe80::1:2",   "0.0.0.0",         "1:2:3:4:5:6:1.2.3.4"};
  for (int n = 0; n < 200000; ++n) {
    std::string t;
    if (n % 2 == 0) {
      const std::size_t len = rng() % 24;
      for (std::size_t i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
    } else {
      // A valid address changed a little: a byte replaced, added or removed.
      t = seeds[rng() % std::size(seeds)];
      for (int edits = 1 + rng() % 2; edits > 0; --edits) {
        const std::size_t at = rng() % (t.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            if (at < t.size()) t[at] = c;
            break;
          case 1:
            t.insert(at, 1, c);
            break;
          default:
            if (at < t.size()) t.erase(at, 1);
        }
      }
    }
    ASSERT_EQ(ours(t), pton(t)) << "'" << t << "'";
  }
}

// ---- Endpoints -----------------------------------------------------------

// An address and port as a directive writes one: what reads comes back in
// its shortest form, what does not says why.
TEST(ReadEndpoint, ReadsOrSaysWhy) {
  const struct {
    std::string_view text;
    std::string expected;  // the endpoint's Text(), or the reason
  } rows[] = {
      {"127.0.0.1:9109", "127.0.0.1:9109"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9109", "[::1]:9109"},
      {"[2001:db8:0:0::1]:65535", "[2001:db8::1]:65535"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"9109", "'9109' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"", "'' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"[::1]9109", "'[::1]9109' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"[::1", "'[::1' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"localhost:9109", "'localhost' is not an IP address (a host name is not looked up)"},
      {":9109", "'' is not an IP address (a host name is not looked up)"},
      {"010.0.0.1:80", "'010.0.0.1' is not an IP address (a host name is not looked up)"},
      {"[fe80::1%eth0]:80", "'fe80::1%eth0' is not an IP address (a host name is not looked up)"},
      {"::1:9109",
       "'::1:9109' has an IPv6 address outside brackets: write 127.0.0.1:9109 or [::1]:9109"},
      {"2001:db8::1",
       "'2001:db8::1' has no port: an IPv6 address is written in brackets, such as [::1]:9109"},
      {"[127.0.0.1]:80",
       "'[127.0.0.1]:80' has an IPv4 address in brackets: write 127.0.0.1:9109 or [::1]:9109"},
      {"127.0.0.1:", "'' is not a port (0 to 65535)"},
      {"127.0.0.1:65536", "'65536' is not a port (0 to 65535)"},
      {"127.0.0.1:09109", "'09109' is not a port (0 to 65535)"},
      {"127.0.0.1:+80", "'+80' is not a port (0 to 65535)"},
      {"127.0.0.1:4294967377", "'4294967377' is not a port (0 to 65535)"},
      {"127.0.0.1:80 ", "'80 ' is not a port (0 to 65535)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto e = ReadEndpoint(row.text);
    EXPECT_EQ(e.ok() ? e.value().Text() : e.error(), row.expected);
  }
  const auto a = ReadEndpoint("[::1]:9109"), b = ReadEndpoint("[0:0::1]:9109");
  const auto c = ReadEndpoint("127.0.0.1:9109");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_FALSE(a.value() == c.value());
}

// Lists, as @listen and @upstream write them: items separated by commas,
// spaces around them allowed; the first item that does not read says why.
TEST(ReadEndpointLists, ReadsEveryItemOrSaysWhy) {
  const struct {
    std::string_view text;
    std::string expected;  // the items' Text(), joined by " | ", or the reason
  } endpoints[] = {
      {"127.0.0.1:5432", "127.0.0.1:5432"},
      {"127.0.0.1:5432, [::1]:5432", "127.0.0.1:5432 | [::1]:5432"},
      {" 10.0.0.1:1 ,10.0.0.2:2 ", "10.0.0.1:1 | 10.0.0.2:2"},
      {"127.0.0.1:5432,", "'' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"5432", "'5432' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
  };
  for (const auto& row : endpoints) {
    SCOPED_TRACE(row.text);
    const auto list = ReadEndpoints(row.text);
    std::string got;
    if (list.ok()) {
      for (const auto& e : list.value()) got += (got.empty() ? "" : " | ") + e.Text();
    }
    EXPECT_EQ(list.ok() ? got : list.error(), row.expected);
  }
  const struct {
    std::string_view text;
    std::string expected;
  } services[] = {
      {"db.internal:5432", "db.internal:5432"},
      {"localhost:6379, 10.0.0.5:6379, [2001:db8:0::5]:6379",
       "localhost:6379 | 10.0.0.5:6379 | [2001:db8::5]:6379"},
      {"my_host-1.example:1", "my_host-1.example:1"},
      {"db.internal",
       "'db.internal' is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or "
       "[2001:db8::5]:5432)"},
      {"db.internal:0", "'0' is not a port (1 to 65535)"},
      {"db.internal:65536", "'65536' is not a port (1 to 65535)"},
      {"db internal:80", "'db internal' is not a host name or an IP address"},
      {"-db:80", "'-db' is not a host name or an IP address"},
      {":80", "'' is not a host name or an IP address"},
      {"[db.internal]:80", "'db.internal' is not a host name or an IP address"},
      {"2001:db8::5",
       "'2001:db8::5' has no port: an IPv6 address is written in brackets, such as "
       "[2001:db8::5]:5432"},
      {"[10.0.0.5]:80",
       "'[10.0.0.5]:80' has an IPv4 address in brackets: write 10.0.0.5:5432 or "
       "[2001:db8::5]:5432"},
      {"a:1,,b:2",
       "'' is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or "
       "[2001:db8::5]:5432)"},
      {"db\x01:80", "'db\x01' is not a host name or an IP address"},
  };
  for (const auto& row : services) {
    SCOPED_TRACE(row.text);
    const auto list = ReadHostPorts(row.text);
    std::string got;
    if (list.ok()) {
      for (const auto& h : list.value()) got += (got.empty() ? "" : " | ") + h.Text();
    }
    EXPECT_EQ(list.ok() ? got : list.error(), row.expected);
  }
  EXPECT_TRUE(ReadHostPorts(std::string(253, 'a') + ":1").ok());
  EXPECT_FALSE(ReadHostPorts(std::string(254, 'a') + ":1").ok());
}

TEST(ParsePrefix, ClearsHostBitsAndNamesFaults) {
  struct Row {
    std::string text;
    std::string expected;  // "first-address/length" as inet_ntop writes it, or the fault
  };
  auto show = [](const PrefixOrFault& r) -> std::string {
    if (!r.prefix) {
      switch (r.fault) {
        case PrefixFault::NotAnAddress:
          return "not an address";
        case PrefixFault::LeadingZero:
          return "leading zero";
        case PrefixFault::Zone:
          return "zone";
        case PrefixFault::LengthTooLong:
          return "too long";
      }
    }
    const Prefix& p = *r.prefix;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(p.first >> (8 * (15 - i)));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(p.ipv6 ? AF_INET6 : AF_INET, p.ipv6 ? bytes : bytes + 12, text, sizeof text);
    return std::string(text) + "/" + std::to_string(p.length);
  };
  const Row rows[] = {
      {"10.0.0.1/8", "10.0.0.0/8"},
      {"10.255.255.255/0", "0.0.0.0/0"},
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"10.0.0.1/31", "10.0.0.0/31"},
      {"2001:db8:ffff::1/32", "2001:db8::/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"1.2.3.4/33", "too long"},
      {"::/129", "too long"},
      {"::/999", "too long"},
      {"01.2.3.4/8", "leading zero"},
      {"fe80::1%eth0", "zone"},
      {"fe80::1%eth0/64", "zone"},
      {"fe80::1/64%eth0", "not an address"},
      {"1.2.3.4/", "not an address"},
      {"/8", "not an address"},
      {"1.2.3.4/1a", "not an address"},
  };
  for (const Row& row : rows) EXPECT_EQ(show(ParsePrefix(row.text)), row.expected) << row.text;
}

// ---- Membership against a reference --------------------------------------

// The reference: every prefix tried in turn, with the one rule that joins the
// families written out again here.
struct Reference {
  std::vector<Prefix> prefixes;

  static bool covers(const Prefix& p, bool ipv6, Bits bits) {
    bool pIpv6 = p.ipv6;
    Bits first = p.first;
    int length = p.length;
    const Bits mapped = Bits{0xffff} << 32;
    if (pIpv6 && length >= 96 && (first >> 32) << 32 == mapped) {
      pIpv6 = false;
      first &= 0xffffffff;
      length -= 96;
    }
    if (ipv6 && (bits >> 32) << 32 == mapped) {
      ipv6 = false;
      bits &= 0xffffffff;
    }
    if (pIpv6 != ipv6) return false;
    const int shift = (ipv6 ? 128 : 32) - length;
    return shift >= (ipv6 ? 128 : 32) || (first >> shift) == (bits >> shift);
  }

  bool contains(bool ipv6, Bits bits) const {
    for (const Prefix& p : prefixes) {
      if (covers(p, ipv6, bits)) return true;
    }
    return false;
  }
};

std::string text(bool ipv6, Bits bits) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (15 - i)));
  char out[INET6_ADDRSTRLEN];
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, ipv6 ? bytes : bytes + 12, out, sizeof out);
  return out;
}

std::string prefixText(const Prefix& p) {
  return text(p.ipv6, p.first) + "/" + std::to_string(p.length);
}

// Every way to ask about one address gives the reference's answer.
void expectSameAnswer(const AddressSet& set, const Reference& ref, bool ipv6, Bits bits,
                      const std::string& context) {
  const bool expected = ref.contains(ipv6, bits);
  const std::string shown = text(ipv6, bits);
  ASSERT_EQ(set.Contains(Address{ipv6, bits}), expected) << context << " " << shown;
  ASSERT_EQ(set.Contains(shown), expected) << context << " " << shown;
  std::array<std::uint8_t, 16> bytes;
  const Bits as6 = ipv6 ? bits : (Bits{0xffff} << 32 | bits);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(as6 >> (8 * (15 - i)));
  ASSERT_EQ(set.Contains(bytes), expected) << context << " " << text(true, as6);
  if (!ipv6) {
    ASSERT_EQ(set.Contains(static_cast<std::uint32_t>(bits)), expected) << context << " " << shown;
    ASSERT_EQ(set.Contains(text(true, as6)), expected) << context << " " << text(true, as6);
  }
}

// Random prefixes drawn near a few bases, so that they nest, overlap and
// touch; some at the very edges of the address space.
struct Shape {
  const char* name;
  int count;
  int ipv4Percent;    // the rest IPv6
  int mappedPercent;  // of IPv6: inside ::ffff:0:0/96
  int bases;          // fewer bases, more nesting
  bool viaLiteral;    // built by reading the literal text rather than from prefixes
};

Bits randomBits(std::mt19937_64& rng) { return Bits{rng()} << 64 | rng(); }

Prefix randomPrefix(std::mt19937_64& rng, const Shape& shape, const std::vector<Bits>& bases) {
  Prefix p;
  p.ipv6 = static_cast<int>(rng() % 100) >= shape.ipv4Percent;
  const int width = p.ipv6 ? 128 : 32;
  // Lengths anywhere, edges often.
  switch (rng() % 8) {
    case 0:
      p.length = 0;
      break;
    case 1:
      p.length = width;
      break;
    default:
      p.length = static_cast<int>(rng() % (width + 1));
  }
  if (p.length == 0 && rng() % 4 != 0) p.length = 1 + static_cast<int>(rng() % width);
  Bits bits = bases[rng() % bases.size()];
  // Differ from the base below a random bit.
  const int keep = static_cast<int>(rng() % (width + 1));
  if (keep < width) {
    const Bits low = keep == 0 ? ~Bits{0} : (Bits{1} << (width - keep)) - 1;
    bits ^= randomBits(rng) & low;
  }
  if (rng() % 16 == 0) bits = rng() % 2 ? 0 : ~Bits{0};  // the space's first and last
  if (!p.ipv6) bits &= 0xffffffff;
  if (p.ipv6 && static_cast<int>(rng() % 100) < shape.mappedPercent) {
    bits = Bits{0xffff} << 32 | (bits & 0xffffffff);
    p.length = 96 + static_cast<int>(rng() % 33);
  }
  const int hostBits = width - p.length;
  const Bits mask = hostBits == 128 ? ~Bits{0} : (Bits{1} << hostBits) - 1;
  p.first = bits & ~mask;
  return p;
}

class Differential : public ::testing::TestWithParam<Shape> {};

TEST_P(Differential, AgreesWithTheReference) {
  const Shape& shape = GetParam();
  std::mt19937_64 rng(std::hash<std::string>{}(shape.name));
  std::vector<Bits> bases;
  for (int i = 0; i < shape.bases; ++i) bases.push_back(randomBits(rng));
  Reference ref;
  for (int i = 0; i < shape.count; ++i) ref.prefixes.push_back(randomPrefix(rng, shape, bases));

  AddressSet set;
  if (shape.viaLiteral) {
    std::string literal;
    for (const Prefix& p : ref.prefixes) literal += prefixText(p) + (rng() % 2 ? ", " : " ");
    set = addresses(literal);
  } else {
    AddressSet::Builder builder;
    for (const Prefix& p : ref.prefixes) builder.Add(p);
    set = builder.Build();
  }
  ASSERT_EQ(set.Size(), ref.prefixes.size());

  auto check = [&](bool ipv6, Bits bits, const std::string& why) {
    if (!ipv6) bits &= 0xffffffff;
    expectSameAnswer(set, ref, ipv6, bits, why);
  };
  // Each prefix's first and last address and their neighbours.
  for (const Prefix& p : ref.prefixes) {
    const std::string why = "around " + prefixText(p);
    const Bits last = p.last();
    const Bits top = p.ipv6 ? ~Bits{0} : Bits{0xffffffff};
    for (const Bits b : {p.first, last}) check(p.ipv6, b, why);
    if (p.first > 0) check(p.ipv6, p.first - 1, why);
    if (last < top) check(p.ipv6, last + 1, why);
  }
  // Random addresses: anywhere, and near the bases.
  for (int i = 0; i < 2000; ++i) {
    const bool ipv6 = rng() % 2;
    Bits bits = randomBits(rng);
    if (i % 2) bits = bases[rng() % bases.size()] ^ (randomBits(rng) >> (rng() % 128));
    check(ipv6, bits, "random");
    if (ipv6 && i % 8 == 0) check(true, Bits{0xffff} << 32 | (bits & 0xffffffff), "mapped");
  }
  // The space's edges.
  for (const Bits b : {Bits{0}, Bits{1}, Bits{0xffffffff}, ~Bits{0}, ~Bits{0} - 1}) {
    check(false, b, "edge");
    check(true, b, "edge");
  }
}

const Shape kShapes[] = {
    {"Empty", 0, 50, 0, 1, false},           {"OneIpv4", 1, 100, 0, 1, true},
    {"OneIpv6", 1, 0, 0, 1, true},           {"SmallIpv4", 8, 100, 0, 2, true},
    {"SmallIpv6", 8, 0, 0, 2, true},         {"SmallMixed", 12, 50, 20, 3, true},
    {"NestedIpv4", 200, 100, 0, 3, false},   {"NestedIpv6", 200, 0, 0, 3, false},
    {"LargeIpv4", 4000, 100, 0, 400, false}, {"LargeIpv6", 4000, 0, 0, 400, false},
    {"LargeMixed", 4000, 70, 10, 200, true}, {"MostlyMapped", 300, 20, 80, 20, false},
};

INSTANTIATE_TEST_SUITE_P(Sets, Differential, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Many prefixes inside one block of 2^20 units (IPv4 addresses in
// 10.0.0.0/12, or IPv6 /64s in 2001:db8::/44): dense enough that the index
// keeps only its boundaries' low bits. Checked at every unit of the block
// against a bitmap painted prefix by prefix.
TEST(AddressSet, DenseBlockAtEveryAddress) {
  constexpr int kUnitBits = 20;
  for (const bool ipv6 : {false, true}) {
    std::mt19937_64 rng(ipv6 ? 6 : 4);
    const Bits base = ipv6 ? Bits{0x20010db8} << 32 : Bits{10} << 24;  // the block's first unit
    const int unitLength = ipv6 ? 64 : 32;                             // a unit is a /32 or a /64
    std::vector<bool> painted(std::size_t{1} << kUnitBits);
    AddressSet::Builder builder;
    for (int i = 0; i < 30000; ++i) {
      // Mostly single units and small blocks, a few large ones.
      const int hostBits =
          rng() % 50 == 0 ? static_cast<int>(rng() % (kUnitBits + 1)) : static_cast<int>(rng() % 9);
      const std::size_t first = (rng() % (std::size_t{1} << kUnitBits)) >> hostBits << hostBits;
      for (std::size_t u = first; u < first + (std::size_t{1} << hostBits); ++u) painted[u] = true;
      const Bits unit = base | first;
      builder.Add({ipv6, ipv6 ? unit << 64 : unit, unitLength - hostBits});
    }
    const AddressSet set = builder.Build();
    for (std::size_t u = 0; u < painted.size(); ++u) {
      const Bits unit = base | u;
      const Address a{ipv6, ipv6 ? unit << 64 | (rng() & 0xffff) : unit};
      ASSERT_EQ(set.Contains(a), painted[u]) << text(ipv6, a.bits);
    }
    for (const Bits outside : {base - 1, base + (Bits{1} << kUnitBits)}) {
      EXPECT_FALSE(set.Contains(Address{ipv6, ipv6 ? outside << 64 : outside}));
    }
  }
}

TEST(AddressSet, EmptyHoldsNothingAndCountsNothing) {
  const AddressSet empty;
  EXPECT_FALSE(empty.Contains("0.0.0.0"));
  EXPECT_FALSE(empty.Contains("::"));
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.IndexBytes(), 0u);
}

}  // namespace
}  // namespace qel::sets
