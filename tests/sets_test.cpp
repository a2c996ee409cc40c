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
  // get_if gives null when the result holds a PortSet, so the line below can take the ports
  // without a second test. Size() counts entries as written, not the addresses or ports they span.
  if (const auto* a = std::get_if<AddressSet>(&r.value())) {
    return "addresses " + std::to_string(a->Size());
  }
  return "ports " + std::to_string(std::get<PortSet>(r.value()).Size());
}

TEST(ReadSetLiteral, ReadsOrNamesTheMalformedEntry) {
  // At 100 bytes this is too long to be quoted whole: the message is expected to show the first 64
  // bytes, then "..." and the full length.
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

// The fields of the error are checked apart from the message, since a caller may use them to point
// into the literal. The tab counts as one byte: 10 for the prefix, one for the comma and one for
// the tab make 12.
TEST(ReadSetLiteral, ErrorKeepsTheEntryAsWritten) {
  const auto r = ReadSetLiteral("10.0.0.0/8,\t300.1.1.1 ::1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().offset, 12u);
  EXPECT_EQ(r.error().entry, "300.1.1.1");
}

// Builds the set for tests that care about membership and not about reading. EXPECT is used
// because the ASSERT macros return without a value, which a function returning AddressSet cannot
// do. A literal that does not read gives an empty set and a recorded failure, so the caller goes
// on and its own checks tell more.
AddressSet addresses(std::string_view literal) {
  auto r = ReadSetLiteral(literal);
  EXPECT_TRUE(r.ok()) << literal;
  if (!r.ok()) return {};
  EXPECT_TRUE(std::holds_alternative<AddressSet>(r.value())) << literal;
  // Moving r first lets the set be taken out of the result instead of copied.
  return std::get<AddressSet>(std::move(r).value());
}

// What the literal holds, and where it stops.
TEST(ReadSetLiteral, Membership) {
  // `in` and `out` are address texts to look up, not entries: a text that is no plain address
  // belongs in `out`, whatever the set holds.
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
      // IPv6 prefixes around it hold its IPv4 addresses too; the others, none.
      {"::/0",
       {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "1.2.3.4",
        "::ffff:1.2.3.4"},
       {}},
      {"::/80", {"::", "::fffe:ffff:ffff", "::ffff:1.2.3.4", "1.2.3.4"}, {"::1:0:0:0"}},
      {"::/96, 2001:db8::/32", {"::1.2.3.4", "2001:db8::1"}, {"1.2.3.4", "::ffff:1.2.3.4"}},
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
    // The lookup takes text, so it covers reading the address as well as finding it. Text that
    // does not read is expected to give false, not an error.
    for (const auto& ip : row.in) EXPECT_TRUE(set.Contains(ip)) << row.literal << " " << ip;
    for (const auto& ip : row.out) EXPECT_FALSE(set.Contains(ip)) << row.literal << " " << ip;
  }
}

// Ports are looked up one by one over the whole range and the hits compared as a list, so a port
// too many fails as surely as one missing. The entries are out of order on purpose of the check:
// the hits come out ascending whatever the order written. 63-64 and 127-128 straddle multiples of
// 64, where a set kept in 64-bit words would pass from one word to the next.
TEST(PortSet, HoldsTheRangesAsWritten) {
  auto r = ReadSetLiteral("22, 80 443 8000-8100,0,65535 63-64 127-128");
  ASSERT_TRUE(r.ok());
  // A reference into r, which has to outlive it.
  const PortSet& ports = std::get<PortSet>(r.value());
  std::vector<std::int64_t> in;
  for (std::int64_t p = 0; p <= 65535; ++p) {
    if (ports.Contains(p)) in.push_back(p);
  }
  std::vector<std::int64_t> expected = {0, 22, 63, 64, 80, 127, 128, 443};
  for (std::int64_t p = 8000; p <= 8100; ++p) expected.push_back(p);
  expected.push_back(65535);
  EXPECT_EQ(in, expected);
  // Each of these would turn into a port the set holds if it were cut to 16 bits: -1 and INT64_MAX
  // to 65535, 65536 and INT64_MIN to 0, and 65536 + 22 to 22. The range has to be checked on the
  // full 64-bit value.
  for (const std::int64_t p :
       {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 22}, INT64_MIN, INT64_MAX}) {
    EXPECT_FALSE(ports.Contains(p)) << p;
  }
  // A default-constructed set has had no entry added and must still answer.
  EXPECT_FALSE(PortSet().Contains(22));
  // Eight entries were written, though they hold 110 ports together: the size does not grow with
  // the width of a range.
  EXPECT_EQ(ports.Size(), 8u);
}

TEST(PortSet, WholeRangeInOneEntry) {
  auto r = ReadSetLiteral("0-65535");
  ASSERT_TRUE(r.ok());
  const PortSet& ports = std::get<PortSet>(r.value());
  // ASSERT stops at the first port missing, where EXPECT could print 65536 failures.
  for (std::int64_t p = 0; p <= 65535; ++p) ASSERT_TRUE(ports.Contains(p)) << p;
}

// ---- Reading set files -----------------------------------------------------

// How every message about malformed lines ends.
const std::string kFormat =
    " (a set file holds one address, prefix or range per line; `#` or `;` starts a comment)";

// "N entries" (and ", blank" for a file with no entry and no comment), or
// the error.
std::string fileOutcome(std::string_view content) {
  // Reduces a read to one string, so that good and bad files can share a table. The error is
  // returned as it stands, without a path, since ReadSetText is given only the content.
  const auto r = ReadSetText(content);
  if (!r.ok()) return r.error();
  return std::to_string(r.value().set.Size()) + " entries" + (r.value().blank ? ", blank" : "");
}

TEST(ReadSetText, ReadsLinesOrNamesTheMalformedOnes) {
  struct Row {
    std::string content;
    std::string expected;  // "N entries", or the error
  };
  // Unlike a literal, a file holds addresses alone: "22" would make a set of ports there and is an
  // error here. A file without entries does read, as an empty set, where an empty literal is
  // refused. The row with a zero byte gives its length, 10, because a std::string made from a
  // plain char pointer would end at that byte.
  const Row rows[] = {
      {"", "0 entries, blank"},
      {"# only a comment\n\n   \n\t# indented\n", "0 entries"},
      {"10.0.0.0/8\r\n192.168.0.1 # office\r\n  ::1  \n#\n2001:db8::/32", "4 entries"},
      {"10.0.0.0/8#no space before the comment\n", "1 entries"},
      {"\n\n\n\n\n\n\n\n\n\n\n300.1.1.1\n",
       "line 12: '300.1.1.1' is not an address or prefix" + kFormat},
      {"10.0.0.0/8\r\n\r\n010.1.1.1\r\n",
       "line 3: '010.1.1.1' is not an address or prefix: a part with a leading zero could be "
       "read as octal" +
           kFormat},
      {"22\n", "line 1: '22' is not an address or prefix" + kFormat},
      {"::1\n::/200 # too long\n",
       "line 2: '::/200' is not an address or prefix: the length is above 128" + kFormat},
      {"::1\nfe80::1%eth0",
       "line 2: 'fe80::1%eth0' is not an address or prefix: a set holds no zones" + kFormat},
      {std::string("1.2.3.4\n\0\n", 10),
       "line 2: '" + std::string(1, '\0') + "' is not an address or prefix" + kFormat},
  };
  for (const Row& row : rows) EXPECT_EQ(fileOutcome(row.content), row.expected) << row.content;
  // The counts above do not show that the right addresses were read, so one small file with a
  // comment, a leading blank and a CRLF ending is also probed.
  const auto r = ReadSetText("10.0.0.0/8 # a\n ::1\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().set.Contains("10.9.8.7"));
  EXPECT_TRUE(r.value().set.Contains("::1"));
  EXPECT_FALSE(r.value().set.Contains("11.0.0.0"));
}

// Each form a set file may take, read and probed: addresses inside and
// outside each entry, ranges at their edges.
TEST(ReadSetText, ReadsTheFormsOperatorsKeep) {
  struct Row {
    const char* name;
    std::string content;
    // Entries as written: a range counts as one, however many /64 blocks it crosses.
    std::size_t entries;
    std::vector<std::string> in, out;
  };
  // The byte order mark is a string of its own before a digit, since a hex escape takes in every
  // hex digit that follows and "\xBF1" would be one escape. In the ipset rows, the `create` line
  // adds no entry and the options after an `add` entry are passed over. Ipv6RangeAcrossBlocks
  // covers the end of one /64, two whole ones and two addresses of a fourth, so each kind of part
  // is probed.
  const Row rows[] = {
      {"DropList",
       "; Spamhaus DROP List 2026/12/18 - (c) 2026 The Spamhaus Project\n"
       "; Last-Modified: Thu, 17 Dec 2026 22:41:07 GMT\n"
       "1.10.16.0/20 ; SBL256894\n"
       "1.19.0.0/16 ; SBL434604\r\n",
       2,
       {"1.10.16.0", "1.10.31.255", "1.19.255.255", "::ffff:1.19.0.1"},
       {"1.10.15.255", "1.10.32.0", "1.20.0.0"}},
      {"HashComments",
       "# scanners\n203.0.113.7 # seen 2026-12-01\n2001:db8::bad#no blank before\n",
       2,
       {"203.0.113.7", "2001:db8::bad"},
       {"203.0.113.8", "2001:db8::bae"}},
      {"ByteOrderMark",
       "\xEF\xBB\xBF"
       "192.0.2.1\r\n192.0.2.2\r\n",
       2,
       {"192.0.2.1", "192.0.2.2"},
       {"192.0.2.3"}},
      {"ByteOrderMarkBeforeAComment", "\xEF\xBB\xBF# list\n192.0.2.3\n", 1, {"192.0.2.3"}, {}},
      {"SeveralToALine",
       "10.0.0.1 10.0.0.2,10.0.0.3 , ,\t2001:db8::1\n,10.1.0.0/16,\n",
       5,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "2001:db8::1", "10.1.255.255"},
       {"10.0.0.4", "10.2.0.0"}},
      {"IpsetSave",
       "create blocked hash:net family inet hashsize 1024 maxelem 65536\n"
       "add blocked 192.0.2.0/24\n"
       "add blocked 198.51.100.7 timeout 600 packets 0 bytes 0\n"
       "add blocked 203.0.113.1-203.0.113.9 comment \"feed\"\n",
       3,
       {"192.0.2.255", "198.51.100.7", "203.0.113.1", "203.0.113.9"},
       {"192.0.3.0", "198.51.100.8", "203.0.113.0", "203.0.113.10"}},
      {"Ipv4Range",
       "10.0.0.5-10.0.0.17\n",
       1,
       {"10.0.0.5", "10.0.0.12", "10.0.0.17", "::ffff:10.0.0.17"},
       {"10.0.0.4", "10.0.0.18"}},
      {"Ipv4RangeOfOne", "192.0.2.1-192.0.2.1", 1, {"192.0.2.1"}, {"192.0.2.0", "192.0.2.2"}},
      {"Ipv4RangeAtTheEdges",
       "0.0.0.0-0.0.0.2 255.255.255.254-255.255.255.255",
       2,
       {"0.0.0.0", "0.0.0.2", "255.255.255.254", "255.255.255.255"},
       {"0.0.0.3", "255.255.255.253", "::", "::ffff:ffff:ffff:ffff"}},
      {"Ipv6RangeInOneBlock",
       "2001:db8::10-2001:db8::20",
       1,
       {"2001:db8::10", "2001:db8::20"},
       {"2001:db8::f", "2001:db8::21"}},
      {"Ipv6RangeAcrossBlocks",
       "2001:db8::ffff-2001:db8:0:3::1",
       1,
       {"2001:db8::ffff", "2001:db8::1:0:0:0", "2001:db8:0:1::", "2001:db8:0:2:ffff:ffff:ffff:ffff",
        "2001:db8:0:3::", "2001:db8:0:3::1"},
       {"2001:db8::fffe", "2001:db8:0:3::2", "2001:db8:0:4::"}},
      {"Ipv6RangeOfWholeBlocks",
       "2001:db8:0:1::-2001:db8:0:2:ffff:ffff:ffff:ffff",
       1,
       {"2001:db8:0:1::", "2001:db8:0:2:ffff:ffff:ffff:ffff"},
       {"2001:db8::ffff:ffff:ffff:ffff", "2001:db8:0:3::"}},
      {"Ipv6RangeAtTheEdges",
       "::-::1 ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       2,
       {"::", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffef", "0.0.0.0"}},
      // An IPv6 range holds the IPv4 addresses of its part in ::ffff:0:0/96.
      {"Ipv6RangeIntoMapped",
       "::fffe:ffff:fff0-::ffff:0.0.0.5",
       1,
       {"::fffe:ffff:fff0", "::fffe:ffff:ffff", "0.0.0.0", "0.0.0.5", "::ffff:0.0.0.5"},
       {"::fffe:ffff:ffef", "0.0.0.6"}},
      {"MappedRange",
       "::ffff:10.0.0.1-::ffff:10.0.0.3",
       1,
       {"10.0.0.1", "10.0.0.3"},
       {"10.0.0.0", "10.0.0.4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = ReadSetText(row.content);
    // value() is used from here on, so a row that does not read must end the test now. The trace
    // above tells which row it was.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().set.Size(), row.entries);
    EXPECT_FALSE(r.value().blank);
    for (const auto& ip : row.in) EXPECT_TRUE(r.value().set.Contains(ip)) << ip;
    for (const auto& ip : row.out) EXPECT_FALSE(r.value().set.Contains(ip)) << ip;
  }
}

// Files that do not read, each malformed line named; and files that hold no
// entry, blank (as an emptied file is) or not.
TEST(ReadSetText, NamesEveryMalformedLine) {
  // Two files on either side of the plural: 25 bad lines leave 5 beyond the twenty that are named,
  // and 21 leave one, which has a wording of its own.
  std::string manyBad, twentyOneBad;
  for (int i = 1; i <= 25; ++i) manyBad += "10.0.0." + std::to_string(i) + "x\n";
  for (int i = 1; i <= 21; ++i) twentyOneBad += "bad\n";
  std::string firstTwenty, twentyBad;
  for (int i = 1; i <= 20; ++i) {
    firstTwenty += (i > 1 ? "; line " : "line ") + std::to_string(i) + ": '10.0.0." +
                   std::to_string(i) + "x' is not an address or prefix";
    twentyBad +=
        (i > 1 ? "; line " : "line ") + std::to_string(i) + ": 'bad' is not an address or prefix";
  }
  // Exactly the limit: 8 bytes of address and blanks for the rest, 4088 of them with the limit at
  // 4096. The table then adds one blank to go over it. The blanks count although they are no part
  // of the entry.
  const std::string longest = "10.0.0.1" + std::string(kMaxSetLineBytes - 8, ' ');
  const struct {
    std::string content, expected;
  } rows[] = {
      // No entry.
      {"", "0 entries, blank"},
      {"\n \r\n\t\n", "0 entries, blank"},
      {"\xEF\xBB\xBF", "0 entries, blank"},
      {"\xEF\xBB\xBF\r\n", "0 entries, blank"},
      {"# deliberately empty\n", "0 entries"},
      {";\n", "0 entries"},
      {"create blocked hash:net family inet\n", "0 entries"},
      // Every malformed line, up to twenty, then a count.
      {manyBad, firstTwenty + "; and 5 more lines that do not read" + kFormat},
      {twentyOneBad, twentyBad + "; and 1 more line that does not read" + kFormat},
      {"10.0.0.1\nbad 10.0.0.2 worse\n10.0.0.3,x\n",
       "line 2: 'bad' is not an address or prefix; line 3: 'x' is not an address or prefix" +
           kFormat},
      {"10.0.0.1\n\xEF\xBB\xBF"
       "10.0.0.2\n",
       "line 2: '\xEF\xBB\xBF"
       "10.0.0.2' is not an address or prefix" +
           kFormat},
      // Lines as long as may be, and longer.
      {longest, "1 entries"},
      {longest + " \n10.0.0.2\n", "line 1: longer than the limit of 4096 bytes" + kFormat},
      // Ranges.
      {"10.0.0.9-10.0.0.1",
       "line 1: '10.0.0.9-10.0.0.1' is not a range: it ends before it starts" + kFormat},
      {"2001:db8::2-2001:db8::1",
       "line 1: '2001:db8::2-2001:db8::1' is not a range: it ends before it starts" + kFormat},
      {"10.0.0.1-::ffff:10.0.0.2",
       "line 1: '10.0.0.1-::ffff:10.0.0.2' is not a range: one end is IPv4 and the other IPv6" +
           kFormat},
      {"10.0.0.0/8-10.1.0.0",
       "line 1: '10.0.0.0/8-10.1.0.0' is not a range: '10.0.0.0/8' is not an address" + kFormat},
      {"010.0.0.1-10.0.0.5",
       "line 1: '010.0.0.1-10.0.0.5' is not a range: '010.0.0.1' is not an address" + kFormat},
      {"1.2.3.4-5", "line 1: '1.2.3.4-5' is not a range: '5' is not an address" + kFormat},
      {"10.0.0.1 - 10.0.0.5",
       "line 1: '-' is not a range: a range is FIRST-LAST, without blanks" + kFormat},
      {"10.0.0.1-",
       "line 1: '10.0.0.1-' is not a range: a range is FIRST-LAST, without blanks" + kFormat},
      // ipset lines.
      {"add blocked\n", "line 1: 'add blocked' is not an ipset line `add NAME ENTRY`" + kFormat},
      {" create \n", "line 1: 'create' is not an ipset line `create NAME TYPE`" + kFormat},
      {"create a hash:ip\nadd a 10.0.0.1\nadd b 10.0.0.2\n",
       "line 3: 'add b 10.0.0.2' is ipset 'b', after lines of ipset 'a': a set file holds one "
       "ipset" +
           kFormat},
      {"add a 10.0.0.0/8\nadd a 10.1.0.0/16 nomatch\n",
       "line 2: '10.1.0.0/16' is marked nomatch, which takes it out of the ipset: a set file "
       "lists only what is in the set" +
           kFormat},
      {"add a 10.0.0.1,tcp:80\n",
       "line 1: '10.0.0.1,tcp:80' is not an address or prefix" + kFormat},
  };
  for (const auto& row : rows) EXPECT_EQ(fileOutcome(row.content), row.expected) << row.content;
}

// Entries that hold every IPv4 address, or every address, are reported with
// their lines (in a literal, their offsets).
TEST(ReadSetText, FindsEntriesThatHoldAWholeFamily) {
  // 23 such lines, three more than the twenty that are listed, so the rest must turn up as a
  // count.
  std::string many;
  for (int i = 0; i < 23; ++i) many += "0.0.0.0/0\n";
  const struct {
    std::string content;
    std::string expected;  // "LINE:'ENTRY' holds ..." each, then "+N" for the rest
  } rows[] = {
      {"0.0.0.0/0\n", "1:'0.0.0.0/0' holds every IPv4 address"},
      {"10.0.0.0/8\n::/0 # everyone\n", "2:'::/0' holds every address, IPv4 and IPv6"},
      {"::ffff:0:0/96 ::fffe:0:0/95 ::/80 ::/1 0.0.0.0-255.255.255.255\n",
       "1:'::ffff:0:0/96' holds every IPv4 address 1:'::fffe:0:0/95' holds every IPv4 address "
       "1:'::/80' holds every IPv4 address 1:'::/1' holds every IPv4 address "
       "1:'0.0.0.0-255.255.255.255' holds every IPv4 address"},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n::fffe:ffff:ffff-::1:0:0:0\n",
       "1:'::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' holds every address, IPv4 and IPv6 "
       "2:'::fffe:ffff:ffff-::1:0:0:0' holds every IPv4 address"},
      {"add blocked 0.0.0.0/0 timeout 0\n", "1:'0.0.0.0/0' holds every IPv4 address"},
      // Nearly, but not every address.
      {"0.0.0.0/1 128.0.0.0/1 ::ffff:0:0/97 ::/96 2000::/3 0.0.0.1-255.255.255.255 "
       "::ffff:0:1-::ffff:ffff:ffff ::-::fffe:ffff:ffff",
       ""},
      {many,
       [] {
         // A lambda called on the spot, so that the twenty repeated reports can be built inside
         // the table. The " +3" matches the way the loop below appends the number of those not
         // listed.
         std::string s;
         for (int i = 1; i <= 20; ++i) {
           s += (i > 1 ? " " : "") + std::to_string(i) + ":'0.0.0.0/0' holds every IPv4 address";
         }
         return s + " +3";
       }()},
  };
  for (const auto& row : rows) {
    const auto r = ReadSetText(row.content);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string found;
    // Flattens the reports into one string, in the order they were kept. An empty string then
    // means no entry was reported, which is what the row of near misses expects.
    for (const WholeFamilyEntry& e : r.value().wholeFamily) {
      found += (found.empty() ? "" : " ") + std::to_string(e.where) + ":" + DescribeWholeFamily(e);
    }
    if (r.value().moreWholeFamily > 0) found += " +" + std::to_string(r.value().moreWholeFamily);
    EXPECT_EQ(found, row.expected) << row.content;
  }

  std::string found;
  for (const WholeFamilyEntry& e : WholeFamilyEntries("10.0.0.0/8, 0.0.0.0/0 ::/0,::ffff:0:0/96")) {
    found += std::to_string(e.where) + ":" + DescribeWholeFamily(e) + "; ";
  }
  EXPECT_EQ(found,
            "12:'0.0.0.0/0' holds every IPv4 address; 22:'::/0' holds every address, IPv4 and "
            "IPv6; 27:'::ffff:0:0/96' holds every IPv4 address; ");
  // Every port is not every address: a literal of ports has no such entries.
  EXPECT_TRUE(WholeFamilyEntries("0-65535").empty());
}

// Gives each test a fresh directory, so files of the same name cannot meet between tests or
// between runs at the same time. SetUp must have filled dir_ before write() is called.
class SetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal. Should it fail, the fatal assertion keeps the test body from running.
    char dirTemplate[] = "/tmp/qel-sets-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
  }
  // Removes the whole tree, so tests need not delete the FIFO, the sparse file or what write()
  // made.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary, destroyed at the end of its statement, so the content is flushed
  // and the file closed before the path is handed back to be read. Binary mode keeps bytes such as
  // \r\n as given.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Absolute and without a trailing slash. Tests also pass it as it stands, as the path of
  // something that is no regular file.
  std::string dir_;
};

TEST_F(SetFile, ErrorsNameThePath) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here: a
  // reader that opened it in the plain way would hang the test instead of failing it.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Past the limit without writing a gigabyte: a sparse file.
  const std::string big = dir_ + "/big";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One byte past the limit, the smallest size to be refused. ftruncate sets the length without
  // writing data, so the file takes next to no room on disk.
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
      {big, big + ": larger than the limit of " + std::to_string(kMaxSetFileBytes) + " bytes"},
      {bad, bad + ": line 12: '300.1.1.1' is not an address or prefix" + kFormat},
  };
  for (const Row& row : rows) {
    // Whether the file cannot be opened, is of the wrong kind or does not parse, the error has one
    // shape: the path, a colon and the reason.
    const auto r = ReadSetFile(row.path);
    ASSERT_FALSE(r.ok()) << row.path;
    EXPECT_EQ(r.error(), row.expected);
  }
}

// Files are read in pieces: lines cut between two reads, a line longer than
// a piece (refused without being held, the lines after it still read), and
// a last line without a line feed.
TEST_F(SetFile, ReadsEveryLineAcrossPieces) {
  std::string content;
  std::vector<std::string> entries;
  // Grows the content past 5 MiB, which is five pieces of 1 MiB. The entries differ in length and
  // every seventh line has a comment, so the cuts fall at varied places in a line.
  for (int i = 0; content.size() < (5u << 20); ++i) {
    entries.push_back(std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + "." +
                      std::to_string(i / 62500 % 250) + ".0/" + std::to_string(16 + i % 17));
    content += entries.back() + (i % 7 == 0 ? "  # comment\r\n" : "\n");
  }
  // No line feed follows, so this entry is complete only once the end of the file is reached.
  // Being the one IPv6 entry, it is also easy to tell apart if lost.
  content += "2001:db8::/48";
  entries.push_back("2001:db8::/48");
  const auto fromFile = ReadSetFile(write("set", content));
  ASSERT_TRUE(fromFile.ok()) << fromFile.error();
  const AddressSet& set = fromFile.value().set;
  // A line cut in two at the end of a piece and read as two entries, or dropped, would change this
  // count or make the read fail.
  EXPECT_EQ(set.Size(), entries.size());
  for (const auto& e : entries) {
    // The parser's prefix is used unchecked, as the loop above built each entry in a valid form.
    // It clears bits below the length, so first and last are the true ends even where the third
    // octet lies beyond the prefix.
    const Prefix p = *ParsePrefix(e).prefix;
    Address first{p.ipv6, p.first}, last{p.ipv6, p.last()};
    ASSERT_TRUE(set.Contains(first)) << e;
    ASSERT_TRUE(set.Contains(last)) << e;
  }

  const std::string longLine(5 << 19, 'a');  // two and a half pieces
  // The last line is long too, and has no line feed.
  const std::string path = write("long", "10.0.0.0/8\n" + longLine + "\n::1\nbad\n" + longLine);
  const auto r = ReadSetFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), path +
                           ": line 2: longer than the limit of 4096 bytes; line 4: 'bad' is not "
                           "an address or prefix; line 5: longer than the limit of 4096 bytes" +
                           kFormat);

  // A line as long as a line may be, cut between two pieces.
  const std::string edge = "10.0.0.0/8\n" + std::string((1 << 20) - 100, '\n') +
                           std::string(kMaxSetLineBytes - 3, ' ') + "::1\n";
  // The long line starts at byte 1,048,487, 11 for the first line and 2^20 - 100 line feeds, so 89
  // of its 4096 bytes lie in the first 1 MiB and 4007 in the next. Its address stands at the very
  // end: losing the part carried over, or counting it twice against the limit, would fail the read
  // or the count.
  const auto good = ReadSetFile(write("edge", edge));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good.value().set.Size(), 2u);
}

// ---- Addresses as inet_pton reads them ---------------------------------------

// What inet_pton makes of `text`: "4 <hex>", "6 <hex>" or "none".
std::string pton(const std::string& text) {
  // Room for either family; inet_pton fills 4 bytes for IPv4 and 16 for IPv6, in network order,
  // which the hex text keeps.
  unsigned char bytes[16];
  auto hex = [&](int n) {
    std::string s;
    // Two hex digits and the terminating zero that snprintf writes.
    char b[3];
    for (int i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", bytes[i]);
      s += b;
    }
    return s;
  };
  // c_str() would end at the zero byte and inet_pton would judge the shorter text before it, while
  // ParseAddress is given the whole string. Such a text is no address, so the answer is given
  // here.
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

// No expected values are written down: the platform's inet_pton decides, for what reads and for
// the bytes it reads to. The texts sit at the edges of the grammar: octets of four digits or with
// a leading zero, "::" at the start, middle and end, too many groups around it, and an IPv4 tail
// in places where it may and may not stand.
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
  // A fixed seed, and a generator whose output the standard defines, so a text that fails comes up
  // again on the next run.
  std::mt19937_64 rng(20240611);
  // Colons and dots are there four times each, 8 of the 34 characters, so random texts have
  // separators often enough to look like addresses. The g, %, / and blank belong to no address
  // inet_pton reads.
  const std::string alphabet = "0123456789abcdefABCDEF::::....%/ g";
  const char* const seeds[] = {
      "192.168.7.1", "2001:db8::1", "::ffff:10.0.0.1", "1:2:3:4:5:6:7:8",
      "::",          "fe80::1:2",   "0.0.0.0",         "1:2:3:4:5:6:1.2.3.4"};
  for (int n = 0; n < 200000; ++n) {
    std::string t;
    // Half the texts are wholly random and hardly ever valid; the other half start from a valid
    // address and stay close to one, where the two readers are likeliest to part.
    if (n % 2 == 0) {
      const std::size_t len = rng() % 24;
      for (std::size_t i = 0; i < len; ++i) t += alphabet[rng() % alphabet.size()];
    } else {
      // A valid address changed a little: a byte replaced, added or removed.
      t = seeds[rng() % std::size(seeds)];
      for (int edits = 1 + rng() % 2; edits > 0; --edits) {
        // `at` may be one past the end. An insertion there appends; a replacement or removal has
        // nothing to act on and is skipped, so a text can come through unchanged. An earlier edit
        // may have changed the length, hence the fresh draw each time.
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
    // Stops at the first difference, with the text in quotes so that blanks at its ends can be
    // seen.
    ASSERT_EQ(ours(t), pton(t)) << "'" << t << "'";
  }
}

// ---- Endpoints -----------------------------------------------------------

// An address and port as a directive writes one: what reads comes back in
// its shortest form, what does not says why.
TEST(ReadEndpoint, ReadsOrSaysWhy) {
  // Reasons quote the part at fault: the whole text where its form is wrong, just the address or
  // the port where that part does not read. 4294967377 is 2^32 + 81 and would pass as port 81 if
  // it were added up in 32 bits without a check. Port 0 is accepted here, unlike in the HOST:PORT
  // lists further down.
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
  // Equality goes by the address read and not its spelling: [0:0::1] and [::1] are the same
  // endpoint.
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
    // Filled only when the whole list reads. One bad item makes the result an error, with none of
    // the items before it.
    std::string got;
    if (list.ok()) {
      for (const auto& e : list.value()) got += (got.empty() ? "" : " | ") + e.Text();
    }
    EXPECT_EQ(list.ok() ? got : list.error(), row.expected);
  }
  // The same list form with host names allowed. Names come back as written and addresses in their
  // shortest form. Here ports start at 1, so "db.internal:0" is refused. Brackets are for IPv6
  // alone: a name inside them is no address, and an IPv4 address there gets a reason of its own.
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
  // The limit is on the length of the name: 253 bytes pass and 254 do not. The name is one run of
  // letters without a dot, so no shorter limit applies to the part between dots.
  EXPECT_TRUE(ReadHostPorts(std::string(253, 'a') + ":1").ok());
  EXPECT_FALSE(ReadHostPorts(std::string(254, 'a') + ":1").ok());
}

TEST(ParsePrefix, ClearsHostBitsAndNamesFaults) {
  struct Row {
    std::string text;
    std::string expected;  // "first-address/length" as inet_ntop writes it, or the fault
  };
  // Turns either outcome into text for the table. The return type is spelled out because the
  // branches return both string literals and a std::string, which a lambda could not deduce.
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
    // Writes the number highest byte first, as inet_ntop expects. An IPv4 value fills only the low
    // 32 bits and lands in the last four bytes, hence `bytes + 12` below.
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
// families written out again here: a.b.c.d and ::ffff:a.b.c.d are one
// address, which an IPv4 entry holds as the one and an IPv6 entry as the
// other.
struct Reference {
  // In no order and with duplicates kept. They are tried one by one, so the reference shares no
  // search or merging with the sets it is compared to.
  std::vector<Prefix> prefixes;

  static bool covers(const Prefix& p, bool ipv6, Bits bits) {
    const Bits mapped = Bits{0xffff} << 32;
    // Shifting right and back clears the low 32 bits, which leaves the mapped prefix exactly when
    // the address lies in ::ffff:0:0/96. An IPv6 address outside it keeps its family and is turned
    // away below.
    if (ipv6 && !p.ipv6 && (bits >> 32) << 32 == mapped) {
      ipv6 = false;
      bits &= 0xffffffff;
    } else if (!ipv6 && p.ipv6) {
      ipv6 = true;
      bits |= mapped;
    }
    if (p.ipv6 != ipv6) return false;
    const int shift = (ipv6 ? 128 : 32) - p.length;
    // Length 0 holds the whole family and is answered before the shift: shifting a 128-bit value
    // by 128 is undefined.
    return shift >= (ipv6 ? 128 : 32) || (p.first >> shift) == (bits >> shift);
  }

  // A range holds what every prefix of one address it spans would.
  static bool covers(const Address& first, const Address& last, bool ipv6, Bits bits) {
    // The same joining of families as for a prefix, by the family of `first`, so both ends must be
    // of one family. Both ends belong to the range.
    const Bits mapped = Bits{0xffff} << 32;
    if (ipv6 && !first.ipv6 && (bits >> 32) << 32 == mapped) {
      ipv6 = false;
      bits &= 0xffffffff;
    } else if (!ipv6 && first.ipv6) {
      ipv6 = true;
      bits |= mapped;
    }
    return first.ipv6 == ipv6 && first.bits <= bits && bits <= last.bits;
  }

  // Time grows with the number of entries for each lookup, which bounds how large the tests below
  // can be.
  bool contains(bool ipv6, Bits bits) const {
    for (const Prefix& p : prefixes) {
      if (covers(p, ipv6, bits)) return true;
    }
    for (const auto& [first, last] : ranges) {
      if (covers(first, last, ipv6, bits)) return true;
    }
    return false;
  }

  // First and last address, in that order. One that ends before it starts would hold nothing here.
  std::vector<std::pair<Address, Address>> ranges;
};

// The way back from number to text, through the platform's inet_ntop and not the code being
// tested. For IPv4 only the low 32 bits are used, as the last four of the 16 bytes.
std::string text(bool ipv6, Bits bits) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * (15 - i)));
  char out[INET6_ADDRSTRLEN];
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, ipv6 ? bytes : bytes + 12, out, sizeof out);
  return out;
}

// The form a set literal takes, so that a random prefix can be written out and read in again.
std::string prefixText(const Prefix& p) {
  return text(p.ipv6, p.first) + "/" + std::to_string(p.length);
}

// Every way to ask about one address gives the reference's answer.
void expectSameAnswer(const AddressSet& set, const Reference& ref, bool ipv6, Bits bits,
                      const std::string& context) {
  // Worked out once, then each overload of Contains is held to it. The ASSERTs return from this
  // function alone, so a caller's loop goes on to its next address.
  const bool expected = ref.contains(ipv6, bits);
  const std::string shown = text(ipv6, bits);
  ASSERT_EQ(set.Contains(Address{ipv6, bits}), expected) << context << " " << shown;
  ASSERT_EQ(set.Contains(shown), expected) << context << " " << shown;
  std::array<std::uint8_t, 16> bytes;
  // An IPv4 address is put in its mapped form, as the overload for 16 bytes has no family to go
  // by. `bits` must fit in 32 bits then, or it would spill into the ffff above it.
  const Bits as6 = ipv6 ? bits : (Bits{0xffff} << 32 | bits);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(as6 >> (8 * (15 - i)));
  ASSERT_EQ(set.Contains(bytes), expected) << context << " " << text(true, as6);
  // IPv4 addresses can be asked about in two more ways, as a 32-bit number and as mapped text, and
  // these have to agree with the rest.
  if (!ipv6) {
    ASSERT_EQ(set.Contains(static_cast<std::uint32_t>(bits)), expected) << context << " " << shown;
    ASSERT_EQ(set.Contains(text(true, as6)), expected) << context << " " << text(true, as6);
  }
}

// Random prefixes drawn near a few bases, so that they nest, overlap and
// touch; some at the very edges of the address space.
struct Shape {
  // Names the test and also seeds its random numbers, so two shapes should not share a name, and
  // googletest wants letters and digits.
  const char* name;
  // How many prefixes to draw. Duplicates may come up and still count.
  int count;
  int ipv4Percent;    // the rest IPv6
  int mappedPercent;  // of IPv6: inside ::ffff:0:0/96
  int bases;          // fewer bases, more nesting
  bool viaLiteral;    // built by reading the literal text rather than from prefixes
};

// Two 64-bit draws, one for each half of the 128 bits.
Bits randomBits(std::mt19937_64& rng) { return Bits{rng()} << 64 | rng(); }

// Draws family, length and bits in turn, then may move the prefix into the mapped block, and
// clears the host bits last, as both length and bits may have changed until then. `bases` must not
// be empty.
Prefix randomPrefix(std::mt19937_64& rng, const Shape& shape, const std::vector<Bits>& bases) {
  Prefix p;
  // At 100 no draw from 0 to 99 reaches the limit and all are IPv4; at 0 all are IPv6.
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
  // Three in four of the zero lengths are drawn again. A single /0 holds its whole family, and
  // with many of them nearly every lookup would be true and the other prefixes would go untested.
  if (p.length == 0 && rng() % 4 != 0) p.length = 1 + static_cast<int>(rng() % width);
  Bits bits = bases[rng() % bases.size()];
  // Differ from the base below a random bit.
  const int keep = static_cast<int>(rng() % (width + 1));
  if (keep < width) {
    // A mask for the bits below the ones kept: with keep 24 of 32 it is 0xff, so the result shares
    // its first 24 bits with the base. Keeping none of 128 bits would need a shift by 128, which
    // is undefined, so that case is written out.
    const Bits low = keep == 0 ? ~Bits{0} : (Bits{1} << (width - keep)) - 1;
    bits ^= randomBits(rng) & low;
  }
  if (rng() % 16 == 0) bits = rng() % 2 ? 0 : ~Bits{0};  // the space's first and last
  if (!p.ipv6) bits &= 0xffffffff;
  if (p.ipv6 && static_cast<int>(rng() % 100) < shape.mappedPercent) {
    // Keeps the low 32 bits and sets the mapped prefix above them. The length drawn earlier is
    // replaced: one time in four by 64 to 96, which holds every IPv4 address or more, otherwise by
    // 96 to 128, which is an IPv4 block.
    bits = Bits{0xffff} << 32 | (bits & 0xffffffff);
    // Inside ::ffff:0:0/96 mostly; around it (every IPv4 address) at times.
    p.length =
        rng() % 4 == 0 ? 64 + static_cast<int>(rng() % 33) : 96 + static_cast<int>(rng() % 33);
  }
  const int hostBits = width - p.length;
  const Bits mask = hostBits == 128 ? ~Bits{0} : (Bits{1} << hostBits) - 1;
  p.first = bits & ~mask;
  return p;
}

// One test body run over each shape in kShapes, with the shape as its parameter.
class Differential : public ::testing::TestWithParam<Shape> {};

TEST_P(Differential, AgreesWithTheReference) {
  const Shape& shape = GetParam();
  // Seeding from the name gives each shape a sequence of its own, which does not depend on which
  // other shapes run or in what order.
  std::mt19937_64 rng(std::hash<std::string>{}(shape.name));
  std::vector<Bits> bases;
  // Needed even for a shape without prefixes: the random lookups below pick a base too, and would
  // divide by zero if there were none.
  for (int i = 0; i < shape.bases; ++i) bases.push_back(randomBits(rng));
  Reference ref;
  for (int i = 0; i < shape.count; ++i) ref.prefixes.push_back(randomPrefix(rng, shape, bases));

  AddressSet set;
  // The same prefixes go in by one of two ways, through text and the reader or straight into the
  // builder. Separators vary between a comma with a blank and a blank alone.
  if (shape.viaLiteral) {
    std::string literal;
    for (const Prefix& p : ref.prefixes) literal += prefixText(p) + (rng() % 2 ? ", " : " ");
    set = addresses(literal);
  } else {
    AddressSet::Builder builder;
    for (const Prefix& p : ref.prefixes) builder.Add(p);
    set = builder.Build();
  }
  // Nested and repeated prefixes all count, so merging inside the set must not change its size.
  ASSERT_EQ(set.Size(), ref.prefixes.size());

  // IPv4 lookups are cut to 32 bits here, so the callers below may pass any 128-bit value.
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
    // Every second address is a base with some low bits changed. A shift by s leaves the first s
    // bits of the base alone, so the address lands in or near the prefixes drawn from that base;
    // plain random IPv6 addresses would almost never do so.
    if (i % 2) bits = bases[rng() % bases.size()] ^ (randomBits(rng) >> (rng() % 128));
    check(ipv6, bits, "random");
    // A random 128-bit number practically never falls in ::ffff:0:0/96, so some lookups are moved
    // there.
    if (ipv6 && i % 8 == 0) check(true, Bits{0xffff} << 32 | (bits & 0xffffffff), "mapped");
  }
  // The space's edges.
  for (const Bits b : {Bits{0}, Bits{1}, Bits{0xffffffff}, ~Bits{0}, ~Bits{0} - 1}) {
    check(false, b, "edge");
    check(true, b, "edge");
  }
}

// From no prefix at all to 4000, nested around few bases or spread over many. Empty must go
// through the builder: as a literal it would be the empty text, which the reader refuses.
const Shape kShapes[] = {
    {"Empty", 0, 50, 0, 1, false},           {"OneIpv4", 1, 100, 0, 1, true},
    {"OneIpv6", 1, 0, 0, 1, true},           {"SmallIpv4", 8, 100, 0, 2, true},
    {"SmallIpv6", 8, 0, 0, 2, true},         {"SmallMixed", 12, 50, 20, 3, true},
    {"NestedIpv4", 200, 100, 0, 3, false},   {"NestedIpv6", 200, 0, 0, 3, false},
    {"LargeIpv4", 4000, 100, 0, 400, false}, {"LargeIpv6", 4000, 0, 0, 400, false},
    {"LargeMixed", 4000, 70, 10, 200, true}, {"MostlyMapped", 300, 20, 80, 20, false},
};

// Turns each shape into a test of its own, named after it, so a failure tells the shape and one
// shape can be run alone.
INSTANTIATE_TEST_SUITE_P(Sets, Differential, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Random ranges read from a set file: ends near /64 boundaries, around
// ::ffff:0:0/96 and at the space's edges, checked at their ends, beside them
// and at random.
TEST(AddressSet, RangesAgreeWithTheReference) {
  std::mt19937_64 rng(27);
  // Places where ranges are likely to be split or joined: both ends of the space, the first and
  // last address of the mapped block, the address just before it, and the start of 2001:db8::/32.
  const Bits edges[] = {0,
                        Bits{0xffff} << 32,
                        (Bits{0xffff} << 32) - 1,
                        Bits{0xffff} << 32 | 0xffffffff,
                        Bits{0x20010db8} << 96,
                        ~Bits{0}};
  // Picks an address close to one of the edges. For IPv4 a quarter are the first or last address
  // and the rest are random. It serves both for the ends of ranges and for the lookups, so the two
  // often meet.
  auto near = [&](bool ipv6) -> Bits {
    if (!ipv6) return rng() % 4 == 0 ? (rng() % 2 ? 0 : 0xffffffff) : rng() & 0xffffffff;
    Bits b = edges[rng() % std::size(edges)];
    switch (rng() % 3) {
      case 0:  // beside a /64 boundary
        // Lands 0 to 2 addresses into a /64 or 1 to 3 before it: adding ~0 - k is the same as
        // taking away k + 1, as unsigned numbers wrap. Before the first /64 this comes out at the
        // very end of the space, which is an edge as well.
        b = (b >> 64 << 64) + (rng() % 2 ? Bits{rng() % 3} : ~Bits{0} - (rng() % 3));
        break;
      case 1:  // anywhere below a random bit
        b ^= randomBits(rng) >> (rng() % 128);
        break;
      default:
        break;
    }
    return b;
  };
  for (int round = 0; round < 50; ++round) {
    Reference ref;
    std::string file;
    // The limit is drawn again on each pass, so a file holds between 1 and 20 ranges. Even if all
    // stood on one line, each takes at most 81 bytes, two addresses of 39, a dash and the
    // separator, 1620 in all and well under the limit for a line.
    for (int i = 0; i < 1 + static_cast<int>(rng() % 20); ++i) {
      const bool ipv6 = rng() % 3 != 0;
      Bits a = near(ipv6), b = near(ipv6);
      // A range that ends before it starts would make the file fail to read. Both ends are of one
      // family for the same reason.
      if (b < a) std::swap(a, b);
      ref.ranges.push_back({{ipv6, a}, {ipv6, b}});
      file += text(ipv6, a) + "-" + text(ipv6, b) + (rng() % 2 ? "\n" : ", ");
    }
    const auto read = ReadSetText(file);
    ASSERT_TRUE(read.ok()) << read.error();
    const AddressSet& set = read.value().set;
    ASSERT_EQ(set.Size(), ref.ranges.size());
    for (const auto& [first, last] : ref.ranges) {
      // The last address of the family: past it there is no neighbour to ask about.
      const Bits top = first.ipv6 ? ~Bits{0} : Bits{0xffffffff};
      for (const Bits b : {first.bits, last.bits}) expectSameAnswer(set, ref, first.ipv6, b, file);
      if (first.bits > 0) expectSameAnswer(set, ref, first.ipv6, first.bits - 1, file);
      if (last.bits < top) expectSameAnswer(set, ref, first.ipv6, last.bits + 1, file);
    }
    for (int i = 0; i < 200; ++i) {
      const bool ipv6 = rng() % 2;
      expectSameAnswer(set, ref, ipv6, near(ipv6), file);
    }
  }
}

// Enough entries that the builder merges its intervals before it grows:
// each range's two parts, in two /64s, become one interval then, and both
// /64s must still be looked in.
TEST(AddressSet, IntervalsMergedWhileBuilding) {
  constexpr int kRanges = 300'000;  // 600,000 parts of a /64: past 16 MiB of intervals
  const Bits base = Bits{0x20010db8} << 96;
  // Block i is a /64 with an even number, leaving the odd one after it for the range's second
  // part: i = 1 gives 2001:db8:0:2::.
  auto block = [&](int i) { return base + (Bits{2} * static_cast<Bits>(i) << 64); };
  const Bits low = (Bits{1} << 64) - 1;
  AddressSet::Builder builder;
  for (int i = 0; i < kRanges; ++i) {
    // The last 16 addresses of one /64 and the first 16 of the next: for i = 1, from
    // 2001:db8:0:2:ffff:ffff:ffff:fff0 to 2001:db8:0:3::f. The parts touch at the boundary and can
    // merge, while ranges of different i are far apart and cannot.
    builder.AddRange({true, block(i) | (low - 15)}, {true, block(i) + (Bits{1} << 64) + 15});
  }
  const AddressSet set = builder.Build();
  // A step of 997 samples about 300 of the ranges, spread over the whole run. Each is asked at
  // both ends, just after the /64 boundary, and one address outside either end, so a merged
  // interval that is found from only one of its two blocks shows up.
  for (int i = 0; i < kRanges; i += 997) {
    const Bits b = block(i);
    EXPECT_TRUE(set.Contains(Address{true, b | (low - 15)})) << i;
    EXPECT_TRUE(set.Contains(Address{true, b + (Bits{1} << 64) + 15})) << i;
    EXPECT_TRUE(set.Contains(Address{true, b + (Bits{1} << 64)})) << i;
    EXPECT_FALSE(set.Contains(Address{true, b | (low - 16)})) << i;
    EXPECT_FALSE(set.Contains(Address{true, b + (Bits{1} << 64) + 16})) << i;
  }
}

// ::ffff:0:0/96 and every IPv6 prefix around it hold the IPv4 addresses they
// cover, however the address is asked about; prefixes inside it hold their
// IPv4 block; the others hold no IPv4 address.
TEST(AddressSet, IPv4AddressesInIPv6Prefixes) {
  const Bits mapped = Bits{0xffff} << 32;
  // Asks about one IPv4 address in six ways, records a failure where they differ, and returns the
  // answer by number, so the callers need to check only that one. It uses EXPECT because it
  // returns a value.
  auto holds = [](const AddressSet& set, std::uint32_t v4) {
    const Bits as6 = Bits{0xffff} << 32 | v4;
    std::array<std::uint8_t, 16> bytes;
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(as6 >> (8 * (15 - i)));
    const bool byNumber = set.Contains(v4);
    EXPECT_EQ(set.Contains(Address{false, v4}), byNumber);
    EXPECT_EQ(set.Contains(Address{true, as6}), byNumber);
    EXPECT_EQ(set.Contains(bytes), byNumber);
    EXPECT_EQ(set.Contains(text(false, v4)), byNumber);
    EXPECT_EQ(set.Contains(text(true, as6)), byNumber);
    return byNumber;
  };
  for (int length = 0; length <= 128; ++length) {
    SCOPED_TRACE(length);
    const Bits host = length == 0 ? ~Bits{0} : (Bits{1} << (128 - length)) - 1;
    AddressSet::Builder builder;
    const Bits first = (mapped | 0x0a000000) & ~host;  // around 10.0.0.0
    builder.Add({true, first, length});
    const AddressSet set = builder.Build();
    if (length <= 96) {
      for (const std::uint32_t v4 : {0u, 0x0a000001u, 0xffffffffu}) EXPECT_TRUE(holds(set, v4));
    } else {
      const std::uint32_t last = static_cast<std::uint32_t>(first | host);
      EXPECT_TRUE(holds(set, static_cast<std::uint32_t>(first)));
      EXPECT_TRUE(holds(set, last));
      if (last < 0xffffffff) {
        EXPECT_FALSE(holds(set, last + 1));
      }
      EXPECT_FALSE(holds(set, static_cast<std::uint32_t>(first) - 1));
    }
    // And the IPv6 addresses it holds besides, at its edges.
    EXPECT_TRUE(set.Contains(Address{true, first}));
    EXPECT_TRUE(set.Contains(Address{true, first | host}));
  }
  // Near misses: the /96 blocks right before and after the mapped one, ::/96 with its own dotted
  // form, and ::/81, which ends just below it. The mapped block has its 81st bit set, so ::/80
  // holds it and ::/81 does not.
  for (const char* other : {"::/96", "::fffe:0:0/96", "::1:0:0:0/96", "2001:db8::/32", "::/81"}) {
    const AddressSet set = addresses(other);
    for (const std::uint32_t v4 : {0u, 0x0a000001u, 0xffffffffu})
      EXPECT_FALSE(holds(set, v4)) << other;
  }
}

// Many prefixes inside one block of 2^20 units (IPv4 addresses in
// 10.0.0.0/12, or IPv6 /64s in 2001:db8::/44): dense enough that the index
// keeps only its boundaries' low bits. Checked at every unit of the block
// against a bitmap painted prefix by prefix.
TEST(AddressSet, DenseBlockAtEveryAddress) {
  constexpr int kUnitBits = 20;
  // IPv4 and IPv6 run through the same code by counting in units, single addresses for one and
  // /64s for the other, with a seed for each.
  for (const bool ipv6 : {false, true}) {
    std::mt19937_64 rng(ipv6 ? 6 : 4);
    // Its low 20 bits are zero in both families, so a unit's number can simply be or-ed in. For
    // IPv6 it is the upper half of the address and is shifted up by 64 wherever an address is
    // needed.
    const Bits base = ipv6 ? Bits{0x20010db8} << 32 : Bits{10} << 24;  // the block's first unit
    const int unitLength = ipv6 ? 64 : 32;                             // a unit is a /32 or a /64
    // One flag for each unit of the block, and the expected answer for it. Overlapping prefixes
    // just set the same flag again.
    std::vector<bool> painted(std::size_t{1} << kUnitBits);
    AddressSet::Builder builder;
    for (int i = 0; i < 30000; ++i) {
      // Mostly single units and small blocks, a few large ones.
      const int hostBits =
          rng() % 50 == 0 ? static_cast<int>(rng() % (kUnitBits + 1)) : static_cast<int>(rng() % 9);
      // Rounds the unit down to the start of its block: with 8 host bits, 0x12345 becomes 0x12300,
      // and the 256 units from there are painted. No block has more than 20 host bits, so none
      // reaches past the bitmap.
      const std::size_t first = (rng() % (std::size_t{1} << kUnitBits)) >> hostBits << hostBits;
      for (std::size_t u = first; u < first + (std::size_t{1} << hostBits); ++u) painted[u] = true;
      const Bits unit = base | first;
      // Host bits are counted in units, so 8 of them make a /24 in IPv4 and a /56 in IPv6.
      builder.Add({ipv6, ipv6 ? unit << 64 : unit, unitLength - hostBits});
    }
    const AddressSet set = builder.Build();
    for (std::size_t u = 0; u < painted.size(); ++u) {
      const Bits unit = base | u;
      // Every IPv6 prefix here is a /64 or shorter, so the low half of the address must not
      // matter; a random value there checks that it does not.
      const Address a{ipv6, ipv6 ? unit << 64 | (rng() & 0xffff) : unit};
      ASSERT_EQ(set.Contains(a), painted[u]) << text(ipv6, a.bits);
    }
    for (const Bits outside : {base - 1, base + (Bits{1} << kUnitBits)}) {
      EXPECT_FALSE(set.Contains(Address{ipv6, ipv6 ? outside << 64 : outside}));
    }
  }
}

// A set that no builder has made must answer lookups in both families, and its index must take up
// no memory.
TEST(AddressSet, EmptyHoldsNothingAndCountsNothing) {
  const AddressSet empty;
  EXPECT_FALSE(empty.Contains("0.0.0.0"));
  EXPECT_FALSE(empty.Contains("::"));
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.IndexBytes(), 0u);
}

}  // namespace
}  // namespace qel::sets
