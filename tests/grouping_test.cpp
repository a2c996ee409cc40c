// `not`, brackets and member access anywhere, as they decide: each policy
// against the same rules written with nested ifs, for a table of peers, run
// as loading prepares it (fused) and one operation per instruction; and
// `not X` against `if X` for every kind of value X may be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "policy/loader.hpp"
#include "runtime/listener.hpp"
#include "sets/address.hpp"

namespace qel {
namespace {

struct Peer {
  const char* ip;
  std::int64_t port;
};

// Inside and outside each set the policies test, on both sides of the port
// bound, both families.
const Peer kPeers[] = {
    {"10.20.1.1", 22},      {"10.20.1.1", 443},     {"10.20.1.1", 5000},   {"192.0.2.7", 22},
    {"192.0.2.7", 443},     {"192.0.2.7", 8080},    {"198.51.100.1", 22},  {"198.51.100.1", 1023},
    {"198.51.100.1", 1024}, {"2001:db8:42::9", 80}, {"2001:db8:1::1", 80}, {"::1", 22},
};

const char kGlobals[] =
    "global office = '10.20.0.0/16, 2001:db8:42::/48'\n"
    "global trusted = '192.0.2.0/24'\n"
    "global ports = '22, 443'\n";

// "accept", "drop", or the fault's text.
std::string decide(const runtime::Policy& policy, const Peer& peer, bool fused) {
  std::vector<runtime::Listener> listeners = policy.listeners;
  if (!fused) {
    for (auto& l : listeners) l.Prepared = runtime::Prepare(l.Chunk, {.fuse = false});
  }
  const auto address = sets::ParseAddress(peer.ip);
  const auto conn = runtime::NewConn(peer.ip, peer.port, "all", address ? &*address : nullptr);
  const runtime::Outcome out = runtime::Dispatch(conn, policy.globals, listeners);
  if (out.faulted) return out.fault;
  return out.dropped ? "drop" : "accept";
}

runtime::PolicyRef load(const std::string& body) {
  const std::string text = std::string(kGlobals) + "listener L(conn) {\n" + body + "\n}\n";
  auto loaded = policy::LoadPolicy(text);
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message << "\n" << text;
    return nullptr;
  }
  return loaded.value().policy;
}

struct SameCase {
  const char* name;
  const char* grouped;  // with `not`, brackets or members past the first operand
  const char* nested;   // the same rules with nested ifs
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class SameDecisions : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameDecisions, AsNestedIfs) {
  const SameCase& c = GetParam();
  const runtime::PolicyRef grouped = load(c.grouped);
  const runtime::PolicyRef nested = load(c.nested);
  ASSERT_TRUE(grouped && nested);
  std::vector<std::string> seen;
  for (const Peer& peer : kPeers) {
    SCOPED_TRACE(std::string(peer.ip) + " port " + std::to_string(peer.port));
    for (const bool fused : {true, false}) {
      const std::string expected = decide(*nested, peer, fused);
      EXPECT_EQ(decide(*grouped, peer, fused), expected) << (fused ? "fused" : "plain");
      seen.push_back(expected);
    }
  }
  // A table whose peers all get one answer would not tell the rules apart.
  EXPECT_NE(std::count(seen.begin(), seen.end(), seen.front()), std::ssize(seen)) << c.name;
}

const SameCase kSame[] = {
    {"NotIn", "if not (conn.ip in office) then drop end",
     "if conn.ip in office then else drop end"},
    {"NotInElse", "if not (conn.ip in office) then drop else accept end",
     "if conn.ip in office then accept else drop end"},
    {"EitherSet", "if (conn.ip in office) or (conn.ip in trusted) then accept else drop end",
     "if conn.ip in office then accept else if conn.ip in trusted then accept else drop end"},
    {"BothTests", "if (conn.port < 1024) and (conn.ip in trusted) then accept else drop end",
     "if conn.port < 1024 then if conn.ip in trusted then accept else drop end else drop end"},
    {"NeitherSet", "if not ((conn.ip in office) or (conn.ip in trusted)) then drop end",
     "if conn.ip in office then else if conn.ip in trusted then else drop end"},
    {"NotOfEach", "if not (conn.ip in office) and not (conn.port in ports) then drop end",
     "if conn.ip in office then else if conn.port in ports then else drop end"},
    {"DoubleNot", "if not not (conn.port in ports) then drop end",
     "if conn.port in ports then drop end"},
    {"NotOfAComparison", "if not (conn.port >= 1024) then drop end",
     "if conn.port >= 1024 then else drop end"},
    {"NotOfAnEquality", "if not (conn.ip == '192.0.2.7') then accept else drop end",
     "if conn.ip == '192.0.2.7' then drop else accept end"},
    // Brackets that only repeat the left-to-right grouping change nothing.
    {"BracketsAsWritten", "b = conn.port in ports\nif ((conn.ip in office) == b) then drop end",
     "b = conn.port in ports\nif conn.ip in office == b then drop end"},
    {"BracketsAroundLeaves", "if (conn.ip) in (office) then drop end",
     "if conn.ip in office then drop end"},
    {"GroupRightOfAnd",
     "if conn.port in ports and ((conn.ip in office) or (conn.ip in trusted)) then accept else "
     "drop end",
     "if conn.port in ports then if conn.ip in office then accept else if conn.ip in trusted "
     "then accept else drop end else drop end"},
    // Member access after the first operand: each side a test of its own.
    {"MemberOnTheRight", "if 22 < conn.port then drop end", "if conn.port > 22 then drop end"},
    {"TestsInAValue", "x = (conn.ip in office) or (conn.port in ports)\nif x then drop end",
     "if conn.ip in office then drop else if conn.port in ports then drop end"},
};
INSTANTIATE_TEST_SUITE_P(Policies, SameDecisions, ::testing::ValuesIn(kSame),
                         [](const auto& info) { return std::string(info.param.name); });

// `not X` is true exactly where `if X` would not take its block, for a
// boolean of either value, and faults, as `if X` does, on any other kind:
// the decision of `if not X then drop else accept end` is that of
// `if X then accept else drop end`, a fault included (with its own text).
struct KindCase {
  const char* name;
  const char* before;  // statements that give the value
  const char* x;
  bool faults;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class NotOfEveryKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(NotOfEveryKind, NegatesWhatIfTakes) {
  const KindCase& c = GetParam();
  const std::string before = std::string(c.before) + "\n";
  const runtime::PolicyRef plain = load(before + "if " + c.x + " then accept else drop end");
  const runtime::PolicyRef negated = load(before + "if not " + c.x + " then drop else accept end");
  ASSERT_TRUE(plain && negated);
  for (const Peer& peer : kPeers) {
    SCOPED_TRACE(std::string(peer.ip) + " port " + std::to_string(peer.port));
    for (const bool fused : {true, false}) {
      const std::string expected = decide(*plain, peer, fused);
      const std::string got = decide(*negated, peer, fused);
      if (c.faults) {
        EXPECT_TRUE(expected.starts_with("VM Panic: OP_JUMP_IF_FALSE: expected boolean, got "))
            << expected;
        EXPECT_EQ(got, "VM Panic: OP_NOT" + expected.substr(expected.find(':', 10)));
      } else {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

const KindCase kKinds[] = {
    {"BooleanFromAComparison", "", "(conn.port < 1024)", false},
    {"BooleanFromIn", "", "(conn.ip in office)", false},
    {"BooleanInAVariable", "b = conn.ip in office", "b", false},
    {"NegatedBoolean", "", "(not (conn.port in ports))", false},
    {"TextLiteral", "", "'yes'", true},
    {"TrueIsText", "", "true", true},
    {"TextMember", "", "conn.ip", true},
    {"Number", "", "conn.port", true},
    {"Nil", "", "nothing", true},
    {"List", "l = new List()", "l", true},
    {"Connection", "", "conn", true},
    {"Set", "", "office", true},
};
INSTANTIATE_TEST_SUITE_P(Kinds, NotOfEveryKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
