// Loading a policy with sets, and what `in` decides once it is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "policy/loader.hpp"
#include "runtime/listener.hpp"
#include "sets/address.hpp"
#include "sets/read.hpp"
#include "support/process.hpp"

namespace qel {
namespace {

using testing::TempFile;

// How the connection record is made and the listeners prepared: the record
// from the address's text alone, or with its number as the server makes it;
// the listeners as loading prepares them, or one operation per instruction
// (every set then read from its text as the run meets it).
enum class Way { Text, Number, Plain };

// Runs one connection through the policy's listeners and folds the outcome into a single string,
// so a table row can expect a verdict or a fault with the same comparison. The policy is only
// read, which lets a caller judge it repeatedly, once per Way, without loading it again.
std::string judge(const runtime::Policy& policy, const std::string& ip, std::int64_t port,
                  Way way) {
  // A copy, because Plain replaces each listener's Prepared below. Text and Number run the
  // listeners exactly as LoadPolicy left them.
  std::vector<runtime::Listener> listeners = policy.listeners;
  if (way == Way::Plain) {
    for (auto& l : listeners) l.Prepared = runtime::Prepare(l.Chunk, {.fuse = false});
  }
  // Held in a local for the rest of the function, since Number hands NewConn a pointer into it. An
  // address that does not parse gives a null pointer, and Number then runs as Text does.
  const auto address = sets::ParseAddress(ip);
  const auto conn =
      runtime::NewConn(ip, port, "all", way == Way::Number && address ? &*address : nullptr);
  const runtime::Outcome outcome = runtime::Dispatch(conn, policy.globals, listeners);
  // The fault comes before the verdict: a listener that faulted has to be reported by its message,
  // not as an accept or a drop.
  if (outcome.faulted) return outcome.fault;
  return outcome.dropped ? "drop" : "accept";
}

// One row of kIn. The row's policy is only the body of a listener; policyOf supplies the globals
// and the listener around it. The expected text is compared whole, so a fault must be written out
// exactly, with its "VM Panic: " prefix.
struct InCase {
  const char* name;
  const char* policy;  // its listener drops what `test` holds for
  const char* ip;
  std::int64_t port;
  const char* expected;  // "drop", "accept" or the fault
};

// Puts the row's statements inside listener L, under three globals that every row shares. notASet
// is malformed as a set, so each row also relies on the load accepting a malformed text that no
// `in` reads; a row that wrote `in notASet` would stop at the load instead of reaching judge.
std::string policyOf(const InCase& c) {
  return std::string(
             "global office = '10.20.0.0/16, 2001:db8:42::/48'\n"
             "global ports = '22, 8000-8100'\n"
             "global notASet = '300.1.1.1'\n") +
         "listener L(conn) {\n" + c.policy + "\n}\n";
}

const InCase kIn[] = {
    {"PrefixHolds", "if conn.ip in '10.0.0.0/8' then drop end", "10.200.3.4", 1, "drop"},
    {"PrefixMisses", "if conn.ip in '10.0.0.0/8' then drop end", "11.0.0.1", 1, "accept"},
    {"SingleAddress", "if conn.ip in '192.0.2.7, 192.0.2.9' then drop end", "192.0.2.9", 1, "drop"},
    {"NeighbourOfAnAddress", "if conn.ip in '192.0.2.7' then drop end", "192.0.2.8", 1, "accept"},
    {"Ipv6Prefix", "if conn.ip in '2001:db8::/32' then drop end", "2001:db8:ffff::1", 1, "drop"},
    {"Ipv6Misses", "if conn.ip in '2001:db8::/32' then drop end", "2001:db9::1", 1, "accept"},
    {"Ipv4NotInIpv6Set", "if conn.ip in '2001:db8::/32, ::/96' then drop end", "10.0.0.1", 1,
     "accept"},
    {"Ipv4InIpv6PrefixAroundMapped", "if conn.ip in '::/0' then drop end", "10.0.0.1", 1, "drop"},
    {"MappedPeerMatchesIpv4", "if conn.ip in '10.0.0.0/8' then drop end", "::ffff:10.1.2.3", 1,
     "drop"},
    {"MappedEntryMatchesIpv4Peer", "if conn.ip in '::ffff:10.0.0.0/104' then drop end", "10.9.9.9",
     1, "drop"},
    {"PortInList", "if conn.port in '22, 80, 443' then drop end", "10.0.0.1", 443, "drop"},
    {"PortInRange", "if conn.port in '8000-8100' then drop end", "10.0.0.1", 8100, "drop"},
    {"PortPastRange", "if conn.port in '8000-8100' then drop end", "10.0.0.1", 8101, "accept"},
    {"GlobalAddressSet", "if conn.ip in office then drop end", "2001:db8:42:1::5", 1, "drop"},
    {"GlobalPortSet", "if conn.port in ports then drop end", "10.0.0.1", 8050, "drop"},
    {"GlobalKeepsItsText", "if office == '10.20.0.0/16, 2001:db8:42::/48' then drop end",
     "10.0.0.1", 1, "drop"},
    {"LocalHidesGlobal", "office = '192.168.0.0/16'\n if conn.ip in office then drop end",
     "192.168.1.1", 1, "drop"},
    {"LocalHidesGlobalMiss", "office = '192.168.0.0/16'\n if conn.ip in office then drop end",
     "10.20.0.1", 1, "accept"},
    {"PortAgainstAddressSet", "if conn.port in office then drop end", "10.20.0.1", 1, "accept"},
    {"AddressAgainstPortSet", "if conn.ip in '22' then drop end", "10.0.0.1", 22, "accept"},
    // A number written in a script is a numeric text, as in `conn.port == 22`.
    {"NumericTextIsNoPort", "if 22 in '22' then drop end", "10.0.0.1", 1, "accept"},
    {"OtherMemberByText", "if conn.hostname in '10.0.0.0/8' then drop end", "10.0.0.1", 1,
     "accept"},
    {"ResultIsBoolean", "x = conn.ip in '10.0.0.0/8'\n if x then drop end", "10.0.0.1", 1, "drop"},
    {"MisspeltNameFailsClosed", "if conn.ip in oficce then accept end", "10.20.0.1", 1,
     "VM Panic: in: expected a set, got nil"},
    {"NumberIsAPortSet", "if conn.port in 22 then drop end", "10.0.0.1", 22, "drop"},
    {"ListIsNoSet", "l = new List()\n if conn.port in l then accept end", "10.0.0.1", 22,
     "VM Panic: in: expected a set, got List"},
    {"LocalTextReadAsItRuns", "s = '10.0.0.0/8'\n if conn.ip in s then drop end", "10.1.1.1", 1,
     "drop"},
    {"LocalMalformedTextFaults", "s = '10.0.0.0/33'\n if conn.ip in s then accept end", "10.1.1.1",
     1,
     "VM Panic: in: malformed set: offset 0: '10.0.0.0/33' is not an address or prefix: the "
     "length is above 32"},
    {"MalformedGlobalNotTestedIsText", "if notASet == '300.1.1.1' then drop end", "10.0.0.1", 1,
     "drop"},
};

// Carries no state; it only gives the suite its parameter type.
class In : public ::testing::TestWithParam<InCase> {};

// Loads the row's policy once and judges it three ways against one expected string, so a
// difference between the parsed number and the text, or between fused and plain code, shows up as
// a failure of one way only.
TEST_P(In, DecidesTheSameEveryWay) {
  const InCase& c = GetParam();
  const auto loaded = policy::LoadPolicy(policyOf(c));
  // Has to stop the test on failure, since loaded.value() below needs a policy that loaded.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  for (const Way way : {Way::Text, Way::Number, Way::Plain}) {
    // The trace prints the enum's number: 0 is Text, 1 is Number, 2 is Plain.
    SCOPED_TRACE(static_cast<int>(way));
    EXPECT_EQ(judge(*loaded.value().policy, c.ip, c.port, way), c.expected);
  }
}
// GoogleTest builds test names from this field, so each row's name must be unique in the table and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sets, In, ::testing::ValuesIn(kIn),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault names the source line of the instruction that faulted, whether
// the listener runs as loading prepares it (fused) or one operation per
// instruction.
struct FaultLineCase {
  const char* name;
  const char* policy;
  // Compared with the Name of the listener the outcome reports, so a fault blamed on the wrong
  // listener fails even when the line happens to match.
  const char* listener;  // the one that faults
  std::uint32_t line;
  // When set, the test looks for the fused operation in the policy's last listener, so the
  // listener that faults must be written last.
  bool fused = false;  // the fault is raised by a fused operation once loaded
};

const FaultLineCase kFaultLines[] = {
    {"FirstLineOfAListener",
     "listener Gate(conn) { if conn.ip then accept end\n"
     "  drop\n"
     "}\n",
     "Gate", 1},
    {"InsideANestedIf",
     "listener Gate(conn) {\n"
     "  if conn.port > 0 then\n"
     "    x = 1\n"
     "    if conn.port > 1 then\n"
     "      y = conn.port + 'abc'\n"
     "    end\n"
     "  end\n"
     "}\n",
     "Gate", 5},
    {"AnOperatorOnTheNextLine",
     "listener Gate(conn) {\n"
     "  x = conn.port\n"
     "    + 'abc'\n"
     "}\n",
     "Gate", 3},
    // Fused with the load of conn.ip before it: the local List hides the set.
    {"AFusedInstruction",
     "global office = '10.20.0.0/16'\n"
     "listener Gate(conn) {\n"
     "  office = new List()\n"
     "  if conn.ip in office then drop end\n"
     "}\n",
     "Gate", 4, true},
    {"AListenerAfterAnother",
     "listener First(conn) {\n"
     "  x = conn.port\n"
     "}\n"
     "listener Second(conn) {\n"
     "  if conn.port == 1 then drop end\n"
     "  if conn.ip then accept end\n"
     "}\n",
     "Second", 6},
};

class FaultLines : public ::testing::TestWithParam<FaultLineCase> {};

// Runs each policy fused and then plain, and expects the same listener and line from both. Fusing
// merges several instructions into one operation, which must still report the line of the
// instruction that faulted.
TEST_P(FaultLines, NameTheLineThatFaulted) {
  const FaultLineCase& c = GetParam();
  const auto loaded = policy::LoadPolicy(c.policy);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // Copied so that the plain pass can replace Prepared; the policy is const here and its globals
  // are still used by both passes.
  std::vector<runtime::Listener> listeners = loaded.value().policy->listeners;
  if (c.fused) {
    const runtime::PreparedChunk& code = *listeners.back().Prepared;
    // Guards the row itself: if loading no longer fused the member load with `in`, the fault would
    // come from a plain operation and the row would pass without testing what it is there for.
    EXPECT_TRUE(std::any_of(code.code, code.code + code.codeSize, [](const auto& p) {
      return p.op == runtime::PreparedOp::LoadMemberIn;
    }));
  }
  // The order matters: the plain pass overwrites Prepared in the same copies, so the code as
  // loaded has to run first.
  for (const bool asLoaded : {true, false}) {
    SCOPED_TRACE(asLoaded ? "as loaded" : "plain");
    if (!asLoaded) {
      for (auto& l : listeners) l.Prepared = runtime::Prepare(l.Chunk, {.fuse = false});
    }
    const runtime::Outcome outcome = runtime::Dispatch(runtime::NewConn("10.20.0.1", 4242, "all"),
                                                       loaded.value().policy->globals, listeners);
    // Stops the test when nothing faulted, because the next line dereferences the pointer.
    ASSERT_NE(outcome.faulted, nullptr);
    EXPECT_EQ(outcome.faulted->Name, c.listener);
    EXPECT_EQ(outcome.faultLine, c.line) << outcome.fault;
  }
}
INSTANTIATE_TEST_SUITE_P(Policies, FaultLines, ::testing::ValuesIn(kFaultLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Loads `policy` with a set file `blocked.txt` holding `file` beside it.
policy::LoadResult loadWithFile(const std::string& policy, const std::string& file) {
  // Written for its path alone, which gives a folder to put the set file in; the policy is loaded
  // from the string, with that folder passed as an option. The object stays in scope until
  // LoadPolicy has returned.
  TempFile script(policy);
  const std::string folder = script.path().substr(0, script.path().rfind('/'));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // LoadPolicy opens the file.
  std::ofstream(folder + "/blocked.txt") << file;
  return policy::LoadPolicy(policy, {.folder = folder});
}

// The file mixes what a reader has to get past: a comment line, a CRLF ending, a blank line and a
// comment after an entry. If the trailing comment or the carriage return were taken as part of an
// entry, the load would fail or an address would be missed. The entry without a length is one
// host, so 2001:db8::1 is dropped and 2001:db8::2 is not.
TEST(SetFile, ReadRelativeToTheScriptsFolder) {
  const auto loaded = loadWithFile(
      "global blocked = new AddressSet('blocked.txt')\n"
      "listener L(conn) { if conn.ip in blocked then drop end }\n",
      "# office\n10.0.0.0/8\r\n\n2001:db8::1  # one host\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const runtime::Policy& p = *loaded.value().policy;
  for (const Way way : {Way::Text, Way::Number, Way::Plain}) {
    EXPECT_EQ(judge(p, "10.3.3.3", 1, way), "drop");
    EXPECT_EQ(judge(p, "2001:db8::1", 1, way), "drop");
    EXPECT_EQ(judge(p, "2001:db8::2", 1, way), "accept");
  }
}

// One policy that must not load, with the whole error expected of it. The stage also decides which
// field of the error `who` is compared with.
struct LoadErrorCase {
  const char* name;
  const char* policy;
  const char* file;  // blocked.txt
  policy::LoadError::Stage stage;
  const char* who;  // the listener or global named
  // The exact message, except that for a set file it starts at the file's name, the folder before
  // it being cut off by the test.
  const char* message;
};

const LoadErrorCase kLoadErrors[] = {
    {"LiteralEntryWithItsPosition",
     "listener L(conn) {\n  if conn.ip in '10.0.0.0/8,  300.1.1.1' then drop end\n}", "",
     policy::LoadError::Stage::Compile, "L",
     "line 2, col 31: malformed set: '300.1.1.1' is not an address or prefix"},
    {"LiteralMixingKinds", "listener L(conn) { if conn.port in '22, 10.0.0.1' then drop end }", "",
     policy::LoadError::Stage::Compile, "L",
     "line 1, col 41: malformed set: '10.0.0.1' is an address, in a set of ports"},
    {"ReversedRange", "listener L(conn) { if conn.port in '80-20' then drop end }", "",
     policy::LoadError::Stage::Compile, "L",
     "line 1, col 37: malformed set: '80-20' is not a port or port range: it ends before it "
     "starts"},
    {"EmptyLiteral", "listener L(conn) { if conn.port in '' then drop end }", "",
     policy::LoadError::Stage::Compile, "L",
     "line 1, col 37: malformed set: the set is empty: it names no address, prefix or port"},
    {"SetFileInAListener",
     "listener L(conn) {\n  if conn.ip in new AddressSet('blocked.txt') then drop end\n}", "",
     policy::LoadError::Stage::Compile, "L",
     "line 2, col 17: new AddressSet('...') is read when the policy loads: it may only be a "
     "global's whole value"},
    {"MalformedGlobalTestedByIn",
     "global office = '10.0.0.0/8 10.0.0.0/33'\n"
     "listener L(conn) { if conn.ip in office then drop end }",
     "", policy::LoadError::Stage::Set, "office",
     "malformed set: offset 11: '10.0.0.0/33' is not an address or prefix: the length is above "
     "32"},
    {"SetFileLineMalformed",
     "global blocked = new AddressSet('blocked.txt')\nlistener L(conn) { accept }",
     "10.0.0.1\n\n10.0.0.256\n", policy::LoadError::Stage::Set, "blocked",
     "blocked.txt: line 3: '10.0.0.256' is not an address or prefix (a set file holds one "
     "address, prefix or range per line; `#` or `;` starts a comment)"},
    {"SetFileMissing",
     "global blocked = new AddressSet('missing.txt')\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Set, "blocked", "missing.txt: No such file or directory"},
    {"NumberNoPort", "listener L(conn) { if conn.port in 65536 then drop end }", "",
     policy::LoadError::Stage::Compile, "L",
     "line 1, col 36: malformed set: '65536' is not a port or port range: ports run from 0 to "
     "65535"},
    {"OtherTypeTakesNoArgument", "global l = new List('x')\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Set, "l",
     "new List takes no argument; new AddressSet('file') reads a set file"},
    // Directives that name what they take: the last one is read.
    {"ProxyMalformed", "@proxy '127.0.0.1, 10.0.0.0/33'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Set, "@proxy",
     "malformed set: offset 11: '10.0.0.0/33' is not an address or prefix: the length is above "
     "32"},
    {"ProxyPorts", "@proxy '22'\nlistener L(conn) { accept }", "", policy::LoadError::Stage::Set,
     "@proxy", "names ports, not addresses: it takes the balancers' addresses and prefixes"},
    {"ProxyLastOneRead", "@proxy '127.0.0.1'\n@proxy x\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Set, "@proxy",
     "malformed set: offset 0: 'x' is not an address or prefix"},
    {"ReusePortNeitherOnNorOff", "@reuseport yes\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@reuseport", "'yes' is not on or off"},
    {"LogNeitherConsoleNorJson", "@log json\n@log JSON\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@log", "'JSON' is not console or json"},
    {"MetricsHostName", "@metrics 'localhost:9109'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@metrics",
     "'localhost' is not an IP address (a host name is not looked up)"},
    {"MetricsLastOneRead",
     "@metrics '127.0.0.1:9109'\n@metrics '127.0.0.1:99999'\n"
     "listener L(conn) { accept }",
     "", policy::LoadError::Stage::Directive, "@metrics", "'99999' is not a port (0 to 65535)"},
    {"ListenHostName", "@listen 'localhost:9000'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@listen",
     "'localhost' is not an IP address (a host name is not looked up)"},
    {"UpstreamNoPort", "@upstream 'db.internal'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@upstream",
     "'db.internal' is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or "
     "[2001:db8::5]:5432)"},
    {"UpstreamProxyNeither", "@upstream_proxy v3\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@upstream_proxy", "'v3' is not v1, v2 or off"},
    {"ConnectTimeoutZero", "@connect_timeout 0\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@connect_timeout",
     "'0' is out of range: a timeout is from 1ms to 1h"},
    {"IdleTimeoutNoDuration", "@idle_timeout '5x'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@idle_timeout",
     "'5x' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, quoted, "
     "such as '250ms', '5s', '10m' or '1h'"},
    {"DrainTimeoutPastADay", "@drain_timeout '25h'\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@drain_timeout",
     "'25h' is out of range: a timeout is from 1ms to 24h"},
    {"MaxConnectionsZero", "@max_connections 0\nlistener L(conn) { accept }", "",
     policy::LoadError::Stage::Directive, "@max_connections",
     "'0' is not a number of connections from 1 to 10000000 (without @max_connections, the "
     "process's descriptor limit sets it)"},
};

class LoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(LoadErrors, NameWhatAndWhere) {
  const LoadErrorCase& c = GetParam();
  // blocked.txt is written for every row, empty where the row gives no content; SetFileMissing
  // therefore names a different file.
  const auto loaded = loadWithFile(c.policy, c.file);
  ASSERT_FALSE(loaded.ok());
  const policy::LoadError& e = loaded.error();
  EXPECT_EQ(e.stage, c.stage);
  // A compile error is named by its listener. Any other is named by its directive if it has one,
  // and otherwise by its global, so the directive must be empty for an error about a global.
  EXPECT_EQ(c.stage == policy::LoadError::Stage::Compile ? e.listener
            : e.directive.empty()                        ? e.global
                                                         : e.directive,
            c.who);
  // A file's path is given in full; the test compares what follows the folder.
  std::string message = e.message;
  if (const auto slash = message.find("/blocked.txt"); slash != std::string::npos) {
    message.erase(0, slash + 1);
  } else if (const auto m = message.find("/missing.txt"); m != std::string::npos) {
    message.erase(0, m + 1);
  }
  EXPECT_EQ(message, c.message);
}
// The prefix Sets is also used for In; the two do not clash because the full name includes the
// fixture, Sets/In and Sets/LoadErrors.
INSTANTIATE_TEST_SUITE_P(Sets, LoadErrors, ::testing::ValuesIn(kLoadErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// @proxy, @reuseport and @log as the server reads them: absent, the server
// reads no header, shares no port and writes console lines; the last of each
// wins.
TEST(Directives, ProxyAndReusePortAsRead) {
  using runtime::LogForm;
  struct Row {
    const char* policy;
    // Both lists must be empty in a row without @proxy, since the loops below go through p.proxy,
    // which is null there.
    std::vector<std::string> trusted, untrusted;  // addresses in and out of @proxy's set
    bool reusePort;
    LogForm log = LogForm::Console;
  };
  const Row rows[] = {
      {"listener L(conn) { accept }", {}, {}, false},
      {"@proxy '10.0.0.0/8, ::1'\n@reuseport on\n@log json\nlistener L(conn) { accept }",
       {"10.1.2.3", "::1"},
       {"11.0.0.1", "::2"},
       true,
       LogForm::Json},
      {"@proxy \"127.0.0.1\"\n@proxy '192.0.2.7'\n@reuseport on\n@reuseport off\n"
       "@log json\n@log console\nlistener L(conn) { accept }",
       {"192.0.2.7"},
       {"127.0.0.1"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.policy);
    const auto loaded = policy::LoadPolicy(row.policy);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const runtime::Policy& p = *loaded.value().policy;
    EXPECT_EQ(p.reusePort, row.reusePort);
    EXPECT_EQ(p.log, row.log);
    // Ties the pointer to the row: null exactly when the row trusts no address. An absent
    // directive is thus a null set, not an empty one.
    EXPECT_EQ(p.proxy != nullptr, !row.trusted.empty());
    for (const auto& ip : row.trusted) EXPECT_TRUE(p.proxy->Contains(ip)) << ip;
    for (const auto& ip : row.untrusted) EXPECT_FALSE(p.proxy->Contains(ip)) << ip;
  }
}

// @metrics as the server reads it (none without it, the last one wins), and
// the sizes of the sets a policy holds, which metrics report: a set file, a
// global's text that `in` reads, not a text that no `in` reads.
TEST(Directives, MetricsAndSetSizesAsRead) {
  // Without the directive there is no metrics address at all, and a policy with no sets has an
  // empty list of sizes.
  const auto plain = policy::LoadPolicy("listener L(conn) { accept }");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().policy->metrics.has_value());
  EXPECT_TRUE(plain.value().policy->setSizes.empty());

  // `label` has the same kind of text as `office` but no `in` reads it, so it must be missing from
  // the sizes.
  const auto loaded = loadWithFile(
      "@metrics '127.0.0.1:9109'\n@metrics \"[::1]:9110\"\n"
      "global blocked = new AddressSet('blocked.txt')\n"
      "global office = '10.0.0.0/8, 192.0.2.1 192.0.2.1'\n"
      "global ports = '22, 80-90'\n"
      "global label = '10.0.0.0/8'\n"
      "listener L(conn) {\n"
      "  if conn.ip in office then accept end\n"
      "  if conn.port in ports then drop end\n"
      "  if conn.ip in blocked then drop end\n"
      "}\n",
      "10.0.0.1\n# comment\n2001:db8::/32\n192.0.2.0/24\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const runtime::Policy& p = *loaded.value().policy;
  ASSERT_TRUE(p.metrics.has_value());
  EXPECT_EQ(p.metrics->Text(), "[::1]:9110");
  using Sizes = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(p.setSizes, (Sizes{{"blocked", 3}, {"office", 3}, {"ports", 2}}));
}

// The sets read from files, for the lines that count them and a reload's
// refusal of an emptied one: by the global that holds each last, blank when
// the file holds no entry and no comment.
TEST(SetFile, NamedByTheirGlobals) {
  struct Row {
    std::string file;
    std::size_t entries;
    bool blank;
  };
  // Zero entries and blank are separate facts. An empty file, or one with only a byte order mark
  // and newlines, is blank; one holding just a comment also has no entries but is not, since
  // someone wrote something in it. In the first row a space separates two entries on one line, and
  // the range counts as one.
  const Row rows[] = {
      {"10.0.0.1 10.0.0.2-10.0.0.9\n", 2, false},
      {"", 0, true},
      {"\xEF\xBB\xBF\n\n", 0, true},
      {"# nothing blocked for now\n", 0, false},
  };
  for (const Row& row : rows) {
    // `again` first holds the same file and then a plain text, so the file must be listed once,
    // under `blocked`, which still holds it when loading ends.
    const auto r = loadWithFile(
        "global blocked = new AddressSet('blocked.txt')\n"
        "global again = new AddressSet('blocked.txt')\n"
        "global again = '10.0.0.0/8'\n"
        "listener L(conn) { if conn.ip in blocked then drop end }\n",
        row.file);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto& files = r.value().policy->setFiles;
    // Stops here on any other count, since files[0] is read next.
    ASSERT_EQ(files.size(), 1u) << row.file;
    EXPECT_EQ(files[0].global, "blocked");
    EXPECT_TRUE(files[0].path.ends_with("/blocked.txt")) << files[0].path;
    EXPECT_EQ(files[0].entries, row.entries) << row.file;
    EXPECT_EQ(files[0].blank, row.blank) << row.file;
  }
}

// A policy's set files are bounded in all, as one file is: a file past what
// the others leave is refused before it is read.
TEST(SetFile, BoundedInAll) {
  TempFile script("");
  const std::string folder = script.path().substr(0, script.path().rfind('/'));
  std::ofstream(folder + "/small.txt") << "10.0.0.1\n";  // 9 bytes
  // Created empty first because resize_file needs a file that exists.
  std::ofstream(folder + "/big.txt").close();
  // Four bytes under the limit, so the file would be allowed by itself. After the 9 bytes of
  // small.txt, 33554432 - 9 = 33554423 remain, and big.txt with 33554428 is 5 bytes too many; only
  // the shared limit can refuse it.
  std::filesystem::resize_file(folder + "/big.txt", sets::kMaxSetFileBytes - 4);  // sparse
  const auto loaded = policy::LoadPolicy(
      "global a = new AddressSet('small.txt')\nglobal b = new AddressSet('big.txt')\n"
      "listener L(conn) { accept }\n",
      {.folder = folder});
  ASSERT_FALSE(loaded.ok());
  // The globals are read in the order written, so `a` takes its bytes first and the refusal falls
  // on `b`.
  EXPECT_EQ(loaded.error().global, "b");
  EXPECT_EQ(loaded.error().message,
            folder +
                "/big.txt: larger than the 33554423 bytes the policy's other set files "
                "leave of the limit of 33554432 bytes for them all");
}

// The relaying directives and @listen's addresses as the server reads them:
// the defaults without them, the last of each otherwise.
TEST(Directives, RelayingAndBindsAsRead) {
  const auto plain = policy::LoadPolicy("@listen 9000\nlistener L(conn) { accept }");
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  const runtime::Policy& d = *plain.value().policy;
  // A bare port stays as text in `port` and yields no entry in `binds`; only the address form
  // below fills that list.
  EXPECT_EQ(d.port, "9000");
  EXPECT_TRUE(d.binds.empty());
  EXPECT_TRUE(d.upstream.empty());
  EXPECT_EQ(d.upstreamProxy, directives::UpstreamHeader::Off);
  EXPECT_EQ(d.connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(d.idleTimeout, std::chrono::minutes(10));
  EXPECT_EQ(d.drainTimeout, std::chrono::seconds(30));
  // Zero stands for no @max_connections, and cannot be confused with a written value because the
  // directive refuses 0.
  EXPECT_EQ(d.maxConnections, 0u);

  // Each directive that is repeated has different values, so keeping the first or merging both
  // would show. The timeouts cover the forms a duration may take: a bare number is in seconds, so
  // 0.25 is 250 ms, and a quoted one carries its unit.
  const auto loaded = policy::LoadPolicy(
      "@listen 9000\n@listen '127.0.0.1:5432, [::1]:5432'\n"
      "@upstream '127.0.0.1:1'\n@upstream '10.0.0.5:5432, [2001:db8::5]:5433'\n"
      "@upstream_proxy v1\n@upstream_proxy v2\n"
      "@connect_timeout 0.25\n@idle_timeout '1h'\n@drain_timeout '90s'\n"
      "@max_connections 20000\nlistener L(conn) { accept }");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const runtime::Policy& p = *loaded.value().policy;
  // `port` keeps the directive's argument as written, quotes included, while `binds` holds the
  // addresses parsed from it.
  EXPECT_EQ(p.port, "'127.0.0.1:5432, [::1]:5432'");
  ASSERT_EQ(p.binds.size(), 2u);
  EXPECT_EQ(p.binds[0].Text(), "127.0.0.1:5432");
  EXPECT_EQ(p.binds[1].Text(), "[::1]:5432");
  // Two, not three: the last @upstream replaces the earlier one, and its own list is kept in the
  // order written.
  ASSERT_EQ(p.upstream.size(), 2u);
  EXPECT_EQ(p.upstream[0].Text(), "10.0.0.5:5432");
  EXPECT_EQ(p.upstream[1].Text(), "[2001:db8::5]:5433");
  EXPECT_EQ(p.upstreamProxy, directives::UpstreamHeader::V2);
  EXPECT_EQ(p.connectTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(p.idleTimeout, std::chrono::hours(1));
  EXPECT_EQ(p.drainTimeout, std::chrono::seconds(90));
  EXPECT_EQ(p.maxConnections, 20000u);
}

}  // namespace
}  // namespace qel
