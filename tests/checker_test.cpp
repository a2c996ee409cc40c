// The checker: each mistake it knows, as a policy and the findings it must
// give (line:column and code), and silence on policies that are right.
#include "checker/checker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "checker/addresses.hpp"
#include "checker/suggest.hpp"

namespace {

using qel::checker::Check;
using qel::checker::LineIndex;
using qel::checker::Report;

// "LINE:COL code" for each finding, in order.
std::vector<std::string> brief(std::string_view source) {
  // Check hands back a Report even when the script does not parse, so this helper needs no error
  // path: `listener A(conn) { x = }` simply gives the single entry `1:24 parse-error`.
  const Report r = Check(source);
  // Findings carry offsets into the text, and LineIndex turns an offset into a line and a column.
  // It has to be built from the same text that was checked; built from another, the same offsets
  // would name other places.
  const LineIndex lines(source);
  std::vector<std::string> out;
  for (const auto& f : r.findings) {
    // Only the start of a finding is looked up, so the expected strings say nothing of where it
    // ends. RangesLieInsideTheSource puts bounds on the ends for the same policies.
    const auto p = lines.at(f.begin);
    // Line and column both count from 1. In `listener A(conn) { dorp }` the name `A` is at offset
    // 9 and gives `1:10`, and `dorp` is at offset 19 and gives `1:20`.
    out.push_back(std::to_string(p.Line) + ":" + std::to_string(p.Column) + " " +
                  std::string(f.code));
  }
  return out;
}

// One row of kCases. Rows are filled in by position, so the order of the fields here is the order
// in the table: name, policy, findings.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table, not empty, and made of
  // letters and digits only; googletest refuses a parameter name that breaks this.
  const char* name;
  const char* policy;
  // In the form brief() gives, in the order of the report. An empty list is a claim too: the
  // policy must give no finding at all, which is how the table guards against false alarms.
  std::vector<std::string> findings;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would describe its parameter as a dump of the struct's bytes, pointers
// included, instead of the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: it exists to give the parameterised test its GetParam(), and each row
// runs on a fresh fixture, so no row can affect another.
class Findings : public ::testing::TestWithParam<Case> {};

TEST_P(Findings, AreReportedWhereTheMistakeIs) {
  // Compares the whole list, so a finding too many, one missing or two in the wrong order fails as
  // surely as a wrong position. A row therefore has to list side effects as well: `dorp` alone
  // gives both `no-decision` at the listener's name and `no-effect` at the word. The policy is
  // printed because the positions mean little without it.
  EXPECT_EQ(brief(GetParam().policy), GetParam().findings) << GetParam().policy;
}

const Case kCases[] = {
    // Statements that decide nothing.
    {"MisspelledDrop", "listener A(conn) { dorp }", {"1:10 no-decision", "1:20 no-effect"}},
    {"CapitalAccept", "listener A(conn) { Accept drop }", {"1:20 no-effect"}},
    {"ComparisonAsStatement", "listener A(conn) { x = 1 x == 2 drop }", {"1:26 no-effect"}},
    // Names that read nil.
    {"UndefinedName", "listener A(conn) { if y == '1' then drop end }", {"1:23 unbound-name"}},
    {"AssignedOnOnePathOnly",
     "listener A(conn) { if conn.port > 1 then v = '1' end if v == '1' then drop end }",
     {"1:57 unbound-name"}},
    {"AssignedOnBothPaths",
     "listener A(conn) { if conn.port > 1 then v = '1' else v = '2' end if v == '1' then drop end "
     "}",
     {}},
    {"AssignedInElseIfChainOnEveryPath",
     "listener A(conn) { if conn.port > 1 then v = '1' else if conn.port > 2 then v = '2' else "
     "v = '3' end if v == '1' then drop end }",
     {}},
    {"AssignedAfterUse",
     "listener A(conn) { if v == '1' then drop end v = '1' }",
     {"1:23 unbound-name"}},
    {"ListNotDefined", "listener A(conn) { seen append conn.ip drop }", {"1:20 unbound-name"}},
    {"GlobalReadsName",
     "global b = a\nlistener A(conn) { if b == '1' then drop end }",
     {"1:12 global-reads-name"}},
    {"GlobalReadsConn",
     "global b = conn.ip\nlistener A(conn) { drop }",
     {"1:12 global-reads-name"}},
    {"UnboundGlobalRead",
     "global bad = '127.0.0.9' / '32'\nlistener A(conn) { if conn.ip == bad then drop end }",
     {"1:26 global-unbound", "2:34 unbound-name"}},
    // The connection and its members.
    {"ConnectionNamedOtherwise",
     "listener A(x) { if x.ip == '10.0.0.1' then drop end }",
     {"1:12 connection-name", "1:20 member-not-conn"}},
    {"UnknownMember",
     "listener A(conn) { if conn.IP == '10.0.0.1' then drop end }",
     {"1:23 unknown-field"}},
    {"MemberOfALocal",
     "listener A(conn) { c = conn if c.ip == '10.0.0.1' then drop end }",
     {"1:32 member-not-conn"}},
    // Comparisons that never hold.
    {"PortEqualsText",
     "listener A(conn) { if conn.port == 22 then drop end }",
     {"1:23 number-vs-text"}},
    {"TimestampNotEqual",
     "listener A(conn) { if conn.timestamp != '1' then drop end }",
     {"1:23 fixed-field", "1:23 number-vs-text"}},
    {"PortOrderingIsFine", "listener A(conn) { if conn.port >= 22 then drop end }", {}},
    {"AddressWithPrefix",
     "listener A(conn) { if conn.ip == '10.0.0.0/8' then drop end }",
     {"1:23 address-form"}},
    {"AddressInBrackets",
     "listener A(conn) { if conn.ip == '[::1]' then drop end }",
     {"1:23 address-form"}},
    {"AddressInCapitals",
     "listener A(conn) { if conn.ip == '2001:DB8::1' then drop end }",
     {"1:23 address-form"}},
    {"AddressWithLeadingZero",
     "listener A(conn) { if conn.ip == '010.0.0.1' then drop end }",
     {"1:23 address-form"}},
    {"AddressMappedIpv4",
     "listener A(conn) { if conn.ip == '::ffff:10.0.0.1' then drop end }",
     {"1:23 address-form"}},
    {"NotAnAddress",
     "listener A(conn) { if conn.ip != 'localhost' then drop end }",
     {"1:23 address-form"}},
    {"AddressAsShown",
     "listener A(conn) { if conn.ip == '10.0.0.1' then drop else if conn.ip == '2001:db8::1' "
     "then drop end }",
     {}},
    {"LinkLocal",
     "listener A(conn) { if conn.ip == 'fe80::1' then drop end }",
     {"1:34 link-local"}},
    {"Nat64",
     "listener A(conn) { if conn.ip == '64:ff9b::a00:1' then drop end }",
     {"1:34 embedded-ipv4"}},
    {"SixToFour",
     "listener A(conn) { if conn.ip == '2002:a00:1::' then drop end }",
     {"1:34 embedded-ipv4"}},
    {"Ipv4Compatible",
     "listener A(conn) { if conn.ip == '::10.0.0.1' then drop end }",
     {"1:34 embedded-ipv4"}},
    {"FixedField",
     "listener A(conn) { if conn.country == 'DE' then drop end }",
     {"1:23 fixed-field"}},
    {"ComparisonsJoined",
     "listener A(conn) { a = '1' b = '2' if a == '1' and b == '2' then drop end }",
     {"1:39 comparison-grouping"}},
    // Operators and directives.
    {"UnsupportedOperator",
     "listener A(conn) { x = conn.port - 1 drop }",
     {"1:34 unsupported-operator"}},
    {"UnknownDirective", "@lisen 9001\nlistener A(conn) { drop }", {"1:1 unknown-directive"}},
    {"QuotedListen", "@listen '9000'\nlistener A(conn) { drop }", {"1:9 listen-value"}},
    {"ListenPastRange", "@listen 70000\nlistener A(conn) { drop }", {"1:9 listen-value"}},
    {"ListenZero", "@listen 0\nlistener A(conn) { drop }", {"1:9 listen-value"}},
    {"ListenNumber", "@listen 9001\n@type edge\nlistener A(conn) { drop }", {}},
    // @proxy and @reuseport are directives; the last of each is read.
    {"ProxyAndReusePort", "@proxy '10.0.0.0/8, ::1'\n@reuseport on\nlistener A(conn) { drop }", {}},
    {"ProxyMalformed", "@proxy '10.0.0.0/33'\nlistener A(conn) { drop }", {"1:8 proxy-value"}},
    {"ProxyPorts", "@proxy '22, 80'\nlistener A(conn) { drop }", {"1:8 proxy-value"}},
    {"ProxyBare", "@proxy none\nlistener A(conn) { drop }", {"1:8 proxy-value"}},
    {"ProxyOverridden", "@proxy 'x'\n@proxy '127.0.0.1'\nlistener A(conn) { drop }", {}},
    {"ReusePortYes", "@reuseport yes\nlistener A(conn) { drop }", {"1:12 reuseport-value"}},
    {"ReusePortOff", "@reuseport off\nlistener A(conn) { drop }", {}},
    {"LogJson", "@log json\nlistener A(conn) { drop }", {}},
    {"LogQuoted", "@log 'json'\nlistener A(conn) { drop }", {"1:6 log-value"}},
    {"LogOverridden", "@log json\n@log syslog\nlistener A(conn) { drop }", {"2:6 log-value"}},
    {"LogFixedLater", "@log syslog\n@log console\nlistener A(conn) { drop }", {}},
    {"MetricsAddress", "@metrics '127.0.0.1:9109'\nlistener A(conn) { drop }", {}},
    {"MetricsIpv6", "@metrics \"[::1]:9109\"\nlistener A(conn) { drop }", {}},
    {"MetricsHostName",
     "@metrics 'localhost:9109'\nlistener A(conn) { drop }",
     {"1:10 metrics-value"}},
    {"MetricsNoPort", "@metrics '127.0.0.1'\nlistener A(conn) { drop }", {"1:10 metrics-value"}},
    {"MetricsPortZero",
     "@metrics '127.0.0.1:0'\nlistener A(conn) { drop }",
     {"1:10 metrics-value"}},
    {"MetricsOverridden", "@metrics 'x'\n@metrics '[::1]:80'\nlistener A(conn) { drop }", {}},
    // @listen with addresses and ports.
    {"ListenAddresses", "@listen '127.0.0.1:9000, [::1]:9000'\nlistener A(conn) { drop }", {}},
    {"ListenHostName", "@listen 'localhost:9000'\nlistener A(conn) { drop }", {"1:9 listen-value"}},
    {"ListenAddressPortZero", "@listen '[::1]:0'\nlistener A(conn) { drop }", {"1:9 listen-value"}},
    // Relaying: each directive's value, and those that need @upstream
    // without it (wherever it stands in the policy).
    {"Relayed",
     "@upstream_proxy v2\n@connect_timeout 2\n@idle_timeout '10m'\n@drain_timeout 0.5\n"
     "@max_connections 1000\n@upstream 'db.internal:5432, 10.0.0.6:5432'\n"
     "listener A(conn) { drop }",
     {}},
    {"UpstreamNoPort",
     "@upstream 'db.internal'\nlistener A(conn) { drop }",
     {"1:11 upstream-value"}},
    {"UpstreamOverridden", "@upstream 'x'\n@upstream 'db:1'\nlistener A(conn) { drop }", {}},
    {"UpstreamProxyQuoted",
     "@upstream 'db:1'\n@upstream_proxy 'v2'\nlistener A(conn) { drop }",
     {"2:17 upstream-proxy-value"}},
    {"TimeoutZero",
     "@upstream 'db:1'\n@connect_timeout 0\n@idle_timeout '0s'\n@drain_timeout '1d'\n"
     "listener A(conn) { drop }",
     {"2:18 connect-timeout-value", "3:15 idle-timeout-value", "4:16 drain-timeout-value"}},
    {"MaxConnectionsZero",
     "@upstream 'db:1'\n@max_connections 0\nlistener A(conn) { drop }",
     {"2:18 max-connections-value"}},
    {"RelayingWithoutUpstream",
     "@upstream_proxy v1\n@connect_timeout 2\n@idle_timeout 60\n@drain_timeout 60\n"
     "@max_connections 10\nlistener A(conn) { drop }",
     {"1:17 upstream-proxy-value", "2:18 connect-timeout-value", "3:15 idle-timeout-value",
      "4:16 drain-timeout-value", "5:18 max-connections-value"}},
    // Listeners.
    {"DuplicateListener",
     "listener A(conn) { if conn.port > 1 then drop end }\n"
     "listener A(conn) { if conn.port > 2 then drop end }",
     {"2:10 duplicate-listener"}},
    {"AfterOneThatAlwaysDecides",
     "listener A(conn) { if conn.port > 1 then drop else accept end }\nlistener B(conn) { drop }",
     {"2:10 unreachable-listener"}},
    {"AfterOneThatMayNotDecide",
     "listener A(conn) { if conn.port > 1 then drop end }\nlistener B(conn) { accept }",
     {}},
    {"NoListener", "@listen 9001\n", {"1:1 no-decision"}},
    {"NoListenerDecides",
     "global s = new List()\nlistener A(conn) { s append conn.ip }",
     {"2:10 no-decision"}},
    // Sets.
    {"SetLiteralEntry",
     "listener A(conn) { if conn.ip in '10.0.0.0/8, 300.1.1.1' then drop end }",
     {"1:47 set-literal"}},
    {"EmptySetLiteral",
     "listener A(conn) { if conn.port in '' then drop end }",
     {"1:36 set-literal"}},
    {"GlobalSetTestedByIn",
     "global office = '10.0.0.0/8 10.0.0.0/33'\n"
     "listener A(conn) { if conn.ip in office then drop end }",
     {"1:29 set-literal"}},
    {"GlobalTextNotTestedByIn",
     "global note = '10.0.0.0/33'\nlistener A(conn) { if conn.ip == note then drop end }",
     {}},
    {"LocalSetHidesGlobal",
     "global office = 'x'\n"
     "listener A(conn) { office = '10.0.0.0/8' if conn.ip in office then drop end }",
     {}},
    {"SetFileInAListener",
     "listener A(conn) { if conn.ip in new AddressSet('b.txt') then drop end }",
     {"1:34 set-file"}},
    {"SetFileInsideAGlobalsExpression",
     "global g = '1' + new AddressSet('b.txt')\nlistener A(conn) { drop }",
     {"1:18 set-file"}},
    {"OtherTypeWithAFile",
     "global g = new List('b.txt')\nlistener A(conn) { drop }",
     {"1:12 set-file"}},
    {"SetFileGlobal",
     "global g = new AddressSet('b.txt')\nlistener A(conn) { if conn.ip in g then drop end }",
     {}},
    {"PortAgainstAddresses",
     "global g = new AddressSet('b.txt')\n"
     "listener A(conn) { if conn.port in g then drop end if conn.port in '10.0.0.0/8' then drop "
     "end }",
     {"2:23 set-kind", "2:55 set-kind"}},
    {"AddressAgainstPorts",
     "global p = '22, 80'\nlistener A(conn) { if conn.ip in p then drop end }",
     {"2:23 set-kind"}},
    {"FixedMemberAgainstAddresses",
     "listener A(conn) { if conn.hostname in '10.0.0.0/8' then drop end }",
     {"1:23 set-kind"}},
    {"MisspeltSet",
     "global office = '10.0.0.0/8'\nlistener A(conn) { if conn.ip in ofice then drop end }",
     {"2:34 unbound-name"}},
    // `new` of a type that makes nil.
    {"LowerCaseList", "global s = new list()\nlistener A(conn) { drop }", {"1:12 unknown-type"}},
    {"AddressSetWithoutItsFile",
     "listener A(conn) { s = new AddressSet() if conn.ip in s then drop end }",
     {"1:24 unknown-type"}},
    {"UnknownTypeInsideAGlobal",
     "global s = '1' + new Lits()\nlistener A(conn) { drop }",
     {"1:18 unknown-type"}},
    // A test's truth value compared with true or false, which are text.
    {"InEqualsFalse",
     "global a = '10.0.0.0/8'\nlistener A(conn) { if conn.ip in a == false then drop end }",
     {"2:23 truth-vs-text"}},
    {"ComparisonNotTrue",
     "listener A(conn) { if conn.port > 1024 != true then drop end }",
     {"1:23 truth-vs-text"}},
    {"NameEqualsTrueIsAnotherMatter",
     "listener A(conn) { v = 'true' if v == true then drop end }",
     {}},
    // An accept and a drop on one path: the drop wins.
    {"MissingEnd",
     "global o = '10.0.0.0/8'\nlistener A(conn) {\n if conn.ip in o then accept\n drop\n}",
     {"4:2 accept-and-drop"}},
    {"DropAfterTheIfThatAccepts",
     "listener A(conn) { if conn.port > 1 then accept end drop }",
     {"1:53 accept-and-drop"}},
    {"AcceptAfterDrop", "listener A(conn) { drop accept }", {"1:25 accept-and-drop"}},
    {"DropOnAnotherBranch", "listener A(conn) { if conn.port > 1 then accept else drop end }", {}},
    {"DropThatMayNotRun", "listener A(conn) { accept if conn.port < 2 then drop end }", {}},
    {"AcceptForThoseNotDropped", "listener A(conn) { if conn.port < 2 then drop end accept }", {}},
    {"AcceptInABranchAfterDrop",
     "listener A(conn) { drop if conn.port < 2 then x = 1 else accept end }",
     {"1:58 accept-and-drop"}},
    // The default, said or not.
    {"DefaultDeny", "@default deny\nlistener A(conn) { drop }", {"1:10 default-value"}},
    {"DefaultQuoted", "@default 'drop'\nlistener A(conn) { drop }", {"1:10 default-value"}},
    {"AllowListWithoutDefault",
     "listener A(conn) { if conn.port > 1 then accept end }",
     {"1:10 same-decision"}},
    {"AllowListDroppingByDefault",
     "@default drop\nlistener A(conn) { if conn.port > 1 then accept end }",
     {}},
    {"DenyListAcceptingByDefault",
     "@default accept\nlistener A(conn) { if conn.port > 1 then drop end }",
     {}},
    {"DenyListDroppingByDefault",
     "@default drop\nlistener A(conn) { if conn.port > 1 then drop end }",
     {"2:10 same-decision"}},
    {"AcceptingEveryPeerOnEveryPath", "listener A(conn) { accept }", {}},
    {"NoListenerDroppingByDefault", "@default drop\n", {"1:1 no-decision"}},
    // The parse error is the only finding of a script that does not parse.
    {"ParseError", "listener A(conn) { x = }", {"1:24 parse-error"}},
    // Every finding sees through brackets and `not`.
    {"NumberVsTextInBrackets",
     "listener A(conn) { if not ((conn.port) == (22)) then drop end }",
     {"1:28 number-vs-text"}},
    {"UnknownMemberInBrackets",
     "listener A(conn) { if (conn.IP == '1.2.3.4') then drop end }",
     {"1:24 unknown-field"}},
    {"AddressFormInBrackets",
     "listener A(conn) { if not (conn.ip == ('10.0.0.0/8')) then drop end }",
     {"1:28 address-form"}},
    {"UnboundNameUnderNot",
     "listener A(conn) { if not (y == '1') then drop end }",
     {"1:28 unbound-name"}},
    {"SetKindInBrackets",
     "listener A(conn) { if (conn.port) in ('10.0.0.0/8') then drop end }",
     {"1:23 set-kind"}},
    {"SetLiteralInBrackets",
     "listener A(conn) { if conn.ip in ('10.0.0.0/8, 300.1.1.1') then drop end }",
     {"1:48 set-literal"}},
    {"UnsupportedInBrackets",
     "listener A(conn) { x = (conn.port - 1) drop }",
     {"1:35 unsupported-operator"}},
    {"MemberPastTheFirstOperand",
     "listener A(conn) { if 22 < conn.prot then drop end }",
     {"1:28 unknown-field"}},
    // How chains group: `not` and and/or under a comparison.
    {"NotBeforeIn",
     "global o = '10.0.0.0/8'\nlistener A(conn) { if not conn.ip in o then drop end }",
     {"2:23 not-grouping"}},
    {"NotOfABracketIsMeant",
     "global o = '10.0.0.0/8'\nlistener A(conn) { x = conn.port > 1 if not (conn.ip in o) == x "
     "then drop end if not (conn.ip in o) then drop end }",
     {}},
    {"NotOfAMemberInBrackets",
     "global o = '10.0.0.0/8'\nlistener A(conn) { if not (conn.ip) in o then drop end }",
     {"2:23 not-grouping"}},
    {"OrOfTwoSets",
     "global a = '10.0.0.0/8'\nglobal b = '::1'\n"
     "listener A(conn) { if conn.ip in a or conn.ip in b then drop end }",
     {"3:23 comparison-grouping"}},
    {"OrOfTwoBrackets",
     "global a = '10.0.0.0/8'\nglobal b = '::1'\n"
     "listener A(conn) { if (conn.ip in a) or (conn.ip in b) then drop end }",
     {}},
    {"RangeOfPorts",
     "listener A(conn) { if conn.port > 1000 and conn.port < 2000 then drop end }",
     {"1:23 comparison-grouping"}},
    {"NotAndOr",
     "global a = '10.0.0.0/8'\nglobal b = '::1'\n"
     "listener A(conn) { if not conn.ip in a or conn.ip in b then drop end }",
     {"3:23 comparison-grouping", "3:23 not-grouping"}},
    {"ChainInsideBrackets",
     "listener A(conn) { x = 1 if ((x == 1 and x == 2)) then drop end }",
     {"1:31 comparison-grouping"}},
};

// ValuesIn takes every element of the array, so adding a row is all it takes to add a test. The
// lambda replaces googletest's running number with the row's name, which lets one row be run alone
// with a filter such as `Checker/Findings.AreReportedWhereTheMistakeIs/MissingEnd`, and keeps
// names steady when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Checker, Findings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened comes back as an empty string, not as an error. That cannot make
// QuietOnTheExamples pass by accident, since an empty script has a `no-decision` finding of its
// own.
std::string readAll(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk, with no line-end translation, so positions in
  // a failure match the file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Guards against false alarms on whole policies rather than one-line ones: each example must give
// an empty report, so a new rule that objects to an example fails here until the rule or the
// example changes.
TEST(Checker, QuietOnTheExamples) {
  int seen = 0;
  // QEL_SOURCE_DIR has to be a string literal defined by the build, because it is joined to
  // "/examples" by literal concatenation. The iterator looks at this directory only, not at those
  // below it, and throws if the directory is missing, which googletest reports as a failure.
  for (const auto& e : std::filesystem::directory_iterator(QEL_SOURCE_DIR "/examples")) {
    if (e.path().extension() != ".qel") continue;
    ++seen;
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // unexpected findings with their positions.
    EXPECT_EQ(brief(readAll(e.path())), std::vector<std::string>{}) << e.path();
  }
  // Without this the test would pass having checked nothing if the examples were moved or their
  // extension changed.
  EXPECT_GT(seen, 0);
}

// Looks for a fragment of the advice instead of the full message, so wording around it can change
// freely. The same policy may stand in several rows, once for each thing its messages must say:
// `dorp` has one row for the suggested word and one for what happens to peers when no listener
// decides.
TEST(Checker, MessagesSayWhatHappensAndWhatToWrite) {
  const struct {
    const char* policy;
    const char* says;
  } cases[] = {
      {"listener A(conn) { dorp }", "did you mean `drop`?"},
      {"listener A(conn) { acept }", "did you mean `accept`?"},
      {"@lisen 1\nlistener A(conn) { drop }", "did you mean `@listen`?"},
      {"listener A(conn) { if conn.IP == '1.2.3.4' then drop end }", "did you mean `conn.ip`?"},
      {"listener A(conn) { if conn.port == 22 then drop end }", "test it with `conn.port in '22'`"},
      {"listener A(conn) { if conn.ip == '[::1]' then drop end }", "`'::1'`"},
      {"listener A(conn) { if a == '1' and b == '2' then drop end }",
       "`((a == '1') and b) == '2'`"},
      {"listener A(conn) { dorp }", "every peer is accepted by default"},
      {"listener A(conn) { if conn.ip == '10.0.0.0/8' then drop end }",
       "test the range with `conn.ip in '10.0.0.0/8'`"},
      {"listener A(conn) { if conn.ip in '22' then drop end }",
       "the peer's port is `conn.port in '...'`"},
      {"global s = new list()\nlistener A(conn) { drop }", "did you mean `List`?"},
      {"global s = new Sett()\nlistener A(conn) { drop }", "the types are List AddressSet"},
      {"listener A(conn) { if conn.ip in '10.0.0.0/8' == false then drop end }",
       "`(conn.ip in '10.0.0.0/8') == false` never holds"},
      {"listener A(conn) { if conn.ip in '10.0.0.0/8' == false then drop end }",
       "`if conn.ip in '10.0.0.0/8' then else ... end`"},
      {"listener A(conn) { if conn.port > 1 == true then drop end }",
       "test it alone: `if conn.port > 1 then ... end`"},
      {"listener A(conn) { if conn.port > 1 then accept\n drop }",
       "drop wins here over the `accept` on line 1"},
      {"listener A(conn) { if conn.port > 1 then accept end }",
       "every peer is accepted: those no listener accepts are accepted by default; to accept only "
       "the peers the listeners accept, write `@default drop`"},
      {"@default drop\nlistener A(conn) { x = 1 }", "so every peer is dropped by default"},
      {"@default maybe\nlistener A(conn) { drop }", "`maybe` is not accept or drop"},
      // Script text in a message has its control bytes escaped.
      {"listener A(conn) { if conn.ip == '\x1b[2J' then drop end }", "\\x1b[2J"},
  };
  for (const auto& c : cases) {
    std::string all;
    // Messages are joined because the row does not say which finding should hold the fragment; any
    // of them will do. The newline keeps a fragment from matching across the end of one message
    // and the start of the next. Looping over a member of the returned Report is sound: binding to
    // the member keeps the whole temporary alive until the loop ends.
    for (const auto& f : Check(c.policy).findings) all += f.message + "\n";
    EXPECT_NE(all.find(c.says), std::string::npos) << c.policy << "\n" << all;
    // Holds for every row, though only the last puts an escape byte in its policy. There the
    // message must show the four characters `\x1b` instead, so that printing a finding cannot send
    // control sequences from a script to a terminal.
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  }
}

// How an expression groups: where the left-to-right grouping makes true or
// false meet a value that is not one, an error; where it may be meant, a
// warning. Each finding's whole line.
TEST(Checker, GroupingSaysHowToWriteIt) {
  // The rule behind these rows is that binary operators take operands strictly from the left and
  // `not` takes just the next operand. So `conn.port > 1000 and conn.port < 2000` is read as
  // `conn.port > 1000`, then `and conn.port`, then `< 2000`, which compares a truth value with a
  // number. With plain names, as in `f and g == h`, each may itself hold true or false, so the
  // same shape is a warning there.
  const struct {
    const char* body;
    // Full output of Describe: position, severity, message and the code in brackets. One
    // expression may give two findings at the same place, as `not conn.ip in a or conn.ip in b`
    // does, and their order is part of what is expected.
    std::vector<std::string> lines;
  } cases[] = {
      {"if not conn.ip in a then drop end",
       {"3:23: error: `not` applies to `conn.ip` alone, so this means `(not conn.ip) in a`, and "
        "`not` faults on anything but true or false; write `not (conn.ip in a)` [not-grouping]"}},
      {"if conn.ip in a or conn.ip in b then drop end",
       {"3:23: error: operators bind left to right without precedence, so this means "
        "`((conn.ip in a) or conn.ip) in b`, where true or false meets a value that is not "
        "one, so it never holds or it faults; write `(conn.ip in a) or (conn.ip in b)` "
        "[comparison-grouping]"}},
      {"if conn.port > 1000 and conn.port < 2000 then drop end",
       {"3:23: error: operators bind left to right without precedence, so this means "
        "`((conn.port > 1000) and conn.port) < 2000`, where true or false meets a value that "
        "is not one, so it never holds or it faults; write `(conn.port > 1000) and (conn.port "
        "< 2000)` [comparison-grouping]"}},
      {"if not conn.ip in a or conn.ip in b then drop end",
       {"3:23: error: operators bind left to right without precedence, so this means "
        "`((not conn.ip in a) or conn.ip) in b`, where true or false meets a value that is "
        "not one, so it never holds or it faults; write `not (conn.ip in a) or (conn.ip in b)` "
        "[comparison-grouping]",
        "3:23: error: `not` applies to `conn.ip` alone, so this means `(not conn.ip) in a`, and "
        "`not` faults on anything but true or false; write `not (conn.ip in a)` [not-grouping]"}},
      // A long chain is shown from its top, the rest cut.
      {"if a == 1 and b == 2 and a == 3 and b == 4 then drop end",
       {"3:23: error: operators bind left to right without precedence, so this means "
        "`((((((...) and b) == 2) and a) == 3) and b) == 4`, where true or false meets a value "
        "that is not one, so it never holds or it faults; write `... and (b == 2) and (a == 3) "
        "and (b == 4)` [comparison-grouping]"}},
      // Names may hold true or false: what the grouping gives may be meant.
      {"f = conn.port > 1 g = conn.port < 9 h = f if f and g == h then drop end",
       {"3:65: warning: operators bind left to right without precedence, so this means "
        "`(f and g) == h`; to test each comparison on its own, write `f and (g == h)` "
        "[comparison-grouping]"}},
      {"f = conn.port > 1 g = f if not f == g then drop end",
       {"3:47: warning: `not` applies to `f` alone, so this means `(not f) == g`; to negate the "
        "whole test, write `not (f == g)` [not-grouping]"}},
  };
  for (const auto& c : cases) {
    const std::string policy =
        std::string("global a = '10.0.0.0/8'\nglobal b = '::1'\nlistener A(conn) { ") + c.body +
        " }";
    const Report r = Check(policy);
    const LineIndex lines(policy);
    std::vector<std::string> got;
    // Describe needs the line index of the wrapped policy, not of the bare body; the body's own
    // offsets would give the wrong line and column.
    for (const auto& f : r.findings) got.push_back(Describe(f, lines));
    EXPECT_EQ(got, c.lines) << policy;
  }
}

// Brackets and `not`s as deep as the parser allows are checked without
// recursion, each chain once.
TEST(Checker, DeepestBracketsAndNots) {
  std::string body;
  // Each round below opens one `not` and one bracket, two levels of nesting, so half the parser's
  // limit is as many rounds as fit. Taking the limit from the parser keeps the test at the edge if
  // the limit is changed.
  const std::size_t depth = qel::parser::kMaxExprNesting / 2;
  // With a depth of 2 the finished body is `not (x == 1 and not (x == 1 and x))`. The comparison
  // comes first in each bracket, so left-to-right reading already gives `(x == 1) and ...` and
  // there is no grouping to report. The `not` stands before a bracket, which is the form that
  // means what it says.
  for (std::size_t i = 0; i < depth; ++i) body += "not (x == 1 and ";
  body += "x" + std::string(depth, ')');
  // `x = 1` comes first so that `x` is bound; otherwise each read of it in the body would be an
  // `unbound-name` finding.
  const Report r = Check("listener A(conn) { x = 1 if " + body + " then drop end }");
  // Zero in both counts also shows that the script parsed, since going over the nesting limit
  // would have left a parse error in the report.
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(r.warnings, 0u);
}

// A finding is an error where its rule can never be what was meant, and a
// warning where it may be, or is a matter of style: by case, not by code.
TEST(Checker, SeverityByCase) {
  using qel::checker::Severity;
  // Pairs of rows with one code show where the line is drawn. For `no-effect`, `dorp` is close to
  // a real statement and is an error, while `verdict` is close to none and is a warning. For
  // `unbound-name`, a name after `in` that is bound nowhere is an error, while one assigned on
  // some path, or merely compared with `==`, is a warning. For `no-decision`, an empty script is
  // an error and a listener that only assigns is a warning.
  const struct {
    const char* policy;
    const char* code;
    Severity severity;
  } cases[] = {
      {"listener A(conn) { dorp }", "no-effect", Severity::Error},
      {"listener A(conn) { Accept drop }", "no-effect", Severity::Error},
      {"listener A(conn) { verdict drop }", "no-effect", Severity::Warning},
      {"listener A(conn) { x = 1 x == 2 drop }", "no-effect", Severity::Warning},
      {"@lisen 1\nlistener A(conn) { drop }", "unknown-directive", Severity::Error},
      {"listener A(conn) { if conn.IP == '1.2.3.4' then drop end }", "unknown-field",
       Severity::Error},
      {"listener A(conn) { if conn.port != '22' then drop end }", "number-vs-text",
       Severity::Error},
      {"listener A(conn) { if conn.ip == 'localhost' then drop end }", "address-form",
       Severity::Error},
      {"listener A(conn) { if conn.ip in offce then drop end }", "unbound-name", Severity::Error},
      {"global bad = '1' / '2'\nlistener A(conn) { if conn.ip in bad then drop end }",
       "unbound-name", Severity::Error},
      {"listener A(conn) { if conn.port > 1 then s = '10.0.0.0/8' end "
       "if conn.ip in s then drop end }",
       "unbound-name", Severity::Warning},
      {"listener A(conn) { if y == '1' then drop end }", "unbound-name", Severity::Warning},
      {"", "no-decision", Severity::Error},
      {"listener A(conn) { x = 1 }", "no-decision", Severity::Warning},
      {"listener A(conn) { if conn.port > 1 then accept end }", "same-decision", Severity::Warning},
      {"global s = new list()\nlistener A(conn) { drop }", "unknown-type", Severity::Error},
      {"listener A(conn) { if conn.port > 1 == false then drop end }", "truth-vs-text",
       Severity::Error},
      {"listener A(conn) { accept drop }", "accept-and-drop", Severity::Error},
      {"@default deny\nlistener A(conn) { drop }", "default-value", Severity::Error},
  };
  for (const auto& c : cases) {
    // Tells a finding of the wrong severity apart from no finding at all; without it, a row whose
    // code is never reported would pass in silence.
    bool seen = false;
    for (const auto& f : Check(c.policy).findings) {
      // Policies here are kept short and may well give other findings, which are not this row's
      // concern: `dorp` also leaves the listener without a decision. Every finding that does have
      // the code is checked, not just the first.
      if (f.code != c.code) continue;
      seen = true;
      EXPECT_EQ(f.severity, c.severity) << c.policy << ": " << f.message;
    }
    EXPECT_TRUE(seen) << c.policy << ": no " << c.code;
  }
}

// A parse error in words: what was expected and what was found; a
// reserved word used as a name says so. The parser's own text is what
// `qel run` prints.
TEST(Checker, ParseErrorsInWords) {
  // The messages are compared whole, so a change of wording in the parse errors has to be made
  // here too. A reserved word is explained only where a name or value was wanted: `accept` after a
  // condition is reported as a missing `then` instead. An unprintable byte is shown escaped, as in
  // the row for `\x1b`.
  const struct {
    const char* policy;
    const char* message;
  } cases[] = {
      {"global private = 1",
       "`private` is a reserved word and cannot be a name (the language "
       "guide lists them)"},
      {"listener string(conn) { drop }",
       "`string` is a reserved word and cannot be a name (the "
       "language guide lists them)"},
      {"listener A(conn) { x = local }",
       "`local` is a reserved word and cannot be a name (the "
       "language guide lists them)"},
      {"listener A(conn) {\n  if conn.port > 1 accept end\n}",
       "expected `then` after the condition, found `accept`"},
      {"listener A(conn) { x = }", "expected a value, a name or `new`, found `}`"},
      {"listener A(conn) { if then drop end }", "expected a value, a name or `new`, found `then`"},
      {"listener A(conn) { x = ", "expected a value, a name or `new`, found the end of the script"},
      {"listener A(conn) { drop",
       "expected `}` to close the listener, found the end of the script"},
      {"listener A(conn) { drop end end }",
       "expected `}` to close the listener, found `end`, which no open `if` takes"},
      {"listener A conn) { drop }", "expected `(`, found `conn`"},
      {"listener A(conn) drop }", "expected `{` to open the listener's body, found `drop`"},
      {"global x == 1", "expected `=` after the global's name, found `==`"},
      {"global 1 = 1", "expected a name, found `1`"},
      {"accept", "expected a directive, `global` or `listener`, found `accept`"},
      {"\x1b", "expected a directive, `global` or `listener`, found `\\x1b`"},
      {"@listen", "expected the directive's value after it: a word, a number or quoted text"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because it is indexed several times below; a reference into the temporary
    // Report taken by an indexing call would be left dangling.
    const auto findings = Check(c.policy).findings;
    // Has to be an ASSERT: with an empty vector the lines below would read past its end. It also
    // states that nothing else is reported beside a parse error. A failure here ends the test, so
    // the rows after it are not tried.
    ASSERT_EQ(findings.size(), 1u) << c.policy;
    EXPECT_EQ(findings[0].code, "parse-error") << c.policy;
    EXPECT_EQ(findings[0].message, c.message) << c.policy;
  }
}

// A directive's value that does not read, or reads but will not serve as
// meant: each finding's whole line, for every directive that has them.
TEST(Checker, DirectiveValuesSayWhy) {
  const struct {
    const char* policy;
    std::vector<std::string> lines;
  } cases[] = {
      {"@listen '9000'",
       {"1:9: error: a quoted port keeps its quotes and cannot be listened on: write the number "
        "alone, such as `@listen 9000`, or addresses and ports, such as `@listen "
        "'127.0.0.1:9000'` [listen-value]"}},
      {"@listen 'localhost:9000'",
       {"1:9: error: @listen: 'localhost' is not an IP address (a host name is not looked up); "
        "`qel run` will not start [listen-value]"}},
      {"@listen '127.0.0.1:9000, [::1]:0'",
       {"1:9: warning: port 0 lets the system pick a different free port at every start; give "
        "the port peers will connect to (1 to 65535) [listen-value]"}},
      {"@listen 70000",
       {"1:9: error: `70000` is not a port: `qel run` will not start; a port is 1 to 65535 "
        "[listen-value]"}},
      {"@listen qelnosuchservice",
       {"1:9: error: `qelnosuchservice` is not a port: `qel run` will not start; a port is 1 to "
        "65535 [listen-value]"}},
      // Every @listen is checked, not only the last.
      {"@listen 0\n@listen 9000",
       {"1:9: warning: port 0 lets the system pick a different free port at every start; give "
        "the port peers will connect to (1 to 65535) [listen-value]"}},
      {"@proxy '10.0.0.0/33'",
       {"1:8: error: @proxy does not read as a set: offset 0: '10.0.0.0/33' is not an address or "
        "prefix: the length is above 32; `qel run` will not start [proxy-value]"}},
      {"@proxy '22, 80'",
       {"1:8: error: @proxy names ports: it takes the balancers' addresses and prefixes; `qel "
        "run` will not start [proxy-value]"}},
      {"@reuseport yes",
       {"1:12: error: `yes` is not on or off: `qel run` will not start [reuseport-value]"}},
      {"@log 'json'",
       {"1:6: error: `'json'` is not console or json: `qel run` will not start [log-value]"}},
      {"@metrics '127.0.0.1'",
       {"1:10: error: @metrics: '127.0.0.1' is not ADDRESS:PORT (such as 127.0.0.1:9109 or "
        "[::1]:9109); `qel run` will not start [metrics-value]"}},
      {"@metrics '127.0.0.1:0'",
       {"1:10: warning: port 0 lets the system pick a different free port at every start, so a "
        "scraper cannot be told where to look; give a port (1 to 65535) [metrics-value]"}},
      {"@upstream 'db.internal'",
       {"1:11: error: @upstream: 'db.internal' is not HOST:PORT (such as db.internal:5432, "
        "10.0.0.5:5432 or [2001:db8::5]:5432); `qel run` will not start [upstream-value]"}},
      {"@upstream 'db:1'\n@upstream_proxy v3",
       {"2:17: error: `v3` is not v1, v2 or off: `qel run` will not start "
        "[upstream-proxy-value]"}},
      {"@upstream 'db:1'\n@connect_timeout '2h'",
       {"2:18: error: @connect_timeout: '2h' is out of range: a timeout is from 1ms to 1h; `qel "
        "run` will not start [connect-timeout-value]"}},
      {"@upstream 'db:1'\n@idle_timeout fast",
       {"2:15: error: @idle_timeout: 'fast' is not a duration: write seconds, such as 5 or 0.5, "
        "or a number and a unit, quoted, such as '250ms', '5s', '10m' or '1h'; `qel run` will "
        "not start [idle-timeout-value]"}},
      {"@upstream 'db:1'\n@max_connections 0",
       {"2:18: error: @max_connections: '0' is not a number of connections from 1 to 10000000 "
        "(without @max_connections, the process's descriptor limit sets it); `qel run` will not "
        "start [max-connections-value]"}},
      {"@drain_timeout 60",
       {"1:16: warning: @drain_timeout has no effect without @upstream: it applies to "
        "connections relayed to a service [drain-timeout-value]"}},
  };
  for (const auto& c : cases) {
    const std::string policy = std::string(c.policy) + "\nlistener A(conn) { drop }";
    const LineIndex lines(policy);
    std::vector<std::string> got;
    for (const auto& f : Check(policy).findings) got.push_back(Describe(f, lines));
    // An exact comparison of lists, so a row with two directives also proves that the sound one
    // gives nothing.
    EXPECT_EQ(got, c.lines) << c.policy;
  }
}

TEST(Checker, BoundsOfHostileScripts) {
  // Deep nesting and a long expression: no recursion, and the kept findings
  // are capped while the counts stay true.
  std::string deep = "listener A(conn) {";
  // Ten thousand levels of `if`, far more than brackets may nest, closed by as many `end`s below.
  // A walk that called itself for each level would need a stack frame for each, and could run out
  // of stack here.
  for (int i = 0; i < 10000; ++i) deep += " if conn.port > 1 then";
  deep += " drop";
  for (int i = 0; i < 10000; ++i) deep += " end";
  deep += " }";
  // Empty means both that the script parsed and that the `drop` at the very bottom was found and
  // counted as a decision; had the walk stopped short, the listener would seem to decide nothing.
  EXPECT_EQ(brief(deep), std::vector<std::string>{});

  // `y` is never assigned, so each read of it is one warning, and the single expression holds one
  // read from this line and 200000 from the loop. The closing `drop` keeps a missing decision from
  // adding to the count.
  std::string wide = "listener A(conn) { x = y";
  for (int i = 0; i < 200000; ++i) wide += " + y";
  wide += " drop }";
  const Report r = Check(wide);
  // 1 + 200000 reads. The count goes on after findings are no longer kept, so a summary built from
  // it stays right.
  EXPECT_EQ(r.warnings, 200001u);
  // The list is cut at kMaxKept, which bounds the memory a script can make the report use. Code
  // that wants totals must therefore read the counts, not the size of this list.
  EXPECT_EQ(r.findings.size(), Report::kMaxKept);
}

// A large script's listeners are walked on a second thread while the parse
// goes on: the report must be the one a walk after the parse gives, up to
// which findings the cap keeps, and a parse error still ends it.
TEST(Checker, WalkingAlongTheParseChangesNothing) {
  // Builds a script whose findings depend on things known only later or elsewhere in the text,
  // which is where a walk made during the parse could differ from one made after it. The opening
  // lines add a misspelt directive and a global that reads `conn`, so that findings from outside
  // the listeners have to be merged in the right order as well.
  const auto script = [](int listeners) {
    std::string s = "@listen 8080\n@tipe x\nglobal early = conn.ip\n";
    for (int i = 0; i < listeners; ++i) {
      const std::string n = std::to_string(i);
      // Names repeat every 700 listeners: number 700 is `L0` again, so the run of 3000 has
      // duplicate listeners and the run of 400 has none. Every body mixes kinds of finding, among
      // them a port compared with text, the unbound `verdct` and the statement `acept`. It also
      // reads `lateGlobal`, and every third one reads `office`; both are defined after the last
      // listener.
      s += "listener L" + std::to_string(i % 700) + "(conn) {\n  if conn.port == '" + n +
           "' then\n    verdict = 'deny'\n  else if conn.country == 'US' then\n    accept\n" +
           "  end\n  if verdct == 'deny' or lateGlobal then drop end\n  if conn.ip in " +
           (i % 3 == 0 ? "office" : "'10.0.0.0/8'") + " then drop end\n  acept\n";
      // Reached only in the run of 3000, as the other stops at 399. Whether a listener is
      // unreachable depends on those before it, so this makes the order in which listeners are
      // judged matter.
      if (i == 500) s += "  drop\n";  // every listener after this one is unreachable
      s += "}\n";
      // Scatters globals among the listeners, each reading a name that has no definition: `global
      // g250 = other250`, for instance. The run of 400 gets two of them, at 0 and 250, and the run
      // of 3000 gets twelve.
      if (i % 250 == 0) s += "global g" + n + " = other" + n + "\n";
    }
    return s + "global lateGlobal = true\nglobal office = '10.1.0.0/16, 10.2.0.300'\n";
  };
  // Compares two reports field by field, first the totals, which count findings past the cap, then
  // the kept findings in order. `what` names the run and the pair, as the lambda is used for
  // several.
  const auto same = [](const Report& a, const Report& b, const std::string& what) {
    EXPECT_EQ(a.errors, b.errors) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
    // Stops before the loop could index past the end of the shorter list. Inside a lambda an
    // ASSERT returns from the lambda alone, so the test itself goes on with its next comparison.
    ASSERT_EQ(a.findings.size(), b.findings.size()) << what;
    for (std::size_t i = 0; i < a.findings.size(); ++i) {
      const auto &x = a.findings[i], &y = b.findings[i];
      // Both ends, the severity and the text are compared as well as the code. With a capped list
      // this also settles which findings were kept: another choice would differ at some index.
      EXPECT_TRUE(x.code == y.code && x.message == y.message && x.begin == y.begin &&
                  x.end == y.end && x.severity == y.severity)
          << what << ": finding " << i << ": " << x.message << " / " << y.message;
    }
  };
  for (const int listeners : {400, 3000}) {  // under and over the cap of kept findings
    const std::string source = script(listeners);
    // Positions are asked for explicitly because this tree is then checked on its own and its
    // findings are compared by range with those of the other route.
    auto parsed = qel::parser::ParseSource(source, qel::parser::ParseOptions{.positions = true});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message;
    // The reference report: the parse has finished before this check begins, so nothing can depend
    // on timing. It is given the tree and the source the tree came from.
    const Report after = Check(*parsed.value(), source);
    auto along = qel::checker::ParseAndCheck(source);
    ASSERT_TRUE(along.ok());
    same(along.value(), after, std::to_string(listeners) + " listeners");
    // The one-argument Check is what the other tests call, so this ties their results to the same
    // reference.
    same(Check(source), after, std::to_string(listeners) + " listeners, through Check");
    // Pins what the two sizes are for: 3000 listeners must fill the list to the cap and 400 must
    // not. If the cap or the script changed so that both fell on one side, the comparison would
    // lose one of its cases, and this says so.
    EXPECT_EQ(listeners > 1000, after.findings.size() == Report::kMaxKept);
    // Keeps even the smaller script at 65536 bytes or more, so that shortening the listener text
    // or lowering the counts cannot quietly turn this into a test of small scripts.
    EXPECT_GE(source.size(), 64u * 1024);

    // The mistake is put after everything else, so that all the listeners before it may already
    // have been walked, with findings to show for it, when the parse fails.
    const std::string broken = source + "listener Tail(conn) { if then }\n";
    auto failed = qel::checker::ParseAndCheck(broken);
    // Those findings must be dropped: the result is an error and not a partial report. The ASSERT
    // is needed because the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(failed.ok());
    // ParseAndCheck passes on the parser's own message, unlike Check, which turns a failed parse
    // into a `parse-error` finding with its own wording.
    EXPECT_EQ(failed.error().Message, qel::parser::ParseSource(broken).error().Message);
  }
}

// Runs over kCases again, so each policy added to that table is covered here with no further work,
// including the empty-bodied and unparsable ones whose findings have no obvious place to point at.
TEST(Checker, RangesLieInsideTheSource) {
  for (const Case& c : kCases) {
    const std::string_view source = c.policy;
    for (const auto& f : Check(source).findings) {
      // Equality is allowed, so a finding may cover no text at all.
      EXPECT_LE(f.begin, f.end) << c.name;
      // Together with the check above, this lets a caller cut the finding's text out of the source
      // by begin and length without going out of range. An end equal to the size is right for a
      // finding that reaches the last byte.
      EXPECT_LE(f.end, source.size()) << c.name;
    }
  }
}

TEST(Addresses, ShownForm) {
  using qel::checker::AddressText;
  using qel::checker::ReadAddressText;
  const struct {
    const char* text;
    // Shown means that the text is already exactly what an address is written as; OtherForm means
    // a real address written differently, including brackets, a zone or an IPv4 address mapped
    // into IPv6. Only the first can ever equal `conn.ip`, which is compared as text.
    AddressText::Form form;
    // The spelling to use instead. It is empty when the text is no address, and for a prefix it is
    // the address without its length: `2001:db8::/32` gives `2001:db8::`.
    const char* shown;
  } cases[] = {
      {"10.0.0.1", AddressText::Form::Shown, "10.0.0.1"},
      {"010.000.0.1", AddressText::Form::OtherForm, "10.0.0.1"},
      {"256.0.0.1", AddressText::Form::NotAnAddress, ""},
      {"1.2.3", AddressText::Form::NotAnAddress, ""},
      {"2001:db8:0:0:0:0:0:1", AddressText::Form::OtherForm, "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", AddressText::Form::OtherForm, "2001:db8:0:1::1"},
      {"2001:db8::1:0:0:1", AddressText::Form::Shown, "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", AddressText::Form::OtherForm, "1.2.3.4"},
      {"fe80::1%eth0", AddressText::Form::OtherForm, "fe80::1"},
      {"[2001:db8::1]", AddressText::Form::OtherForm, "2001:db8::1"},
      {"2001:db8::/32", AddressText::Form::Prefix, "2001:db8::"},
      {"example.org", AddressText::Form::NotAnAddress, ""},
  };
  for (const auto& c : cases) {
    const AddressText a = ReadAddressText(c.text);
    EXPECT_EQ(a.form, c.form) << c.text;
    // For a Shown row this must give back the input unchanged, so such rows also check that
    // rewriting an address already in its shown form alters nothing.
    EXPECT_EQ(a.shown, c.shown) << c.text;
  }
}

TEST(Suggest, NearestWord) {
  using qel::checker::Nearest;
  // An empty answer stands for two different things: the word is already one of the candidates, as
  // `drop` is, or nothing is close enough, as with `xyzzy`. Case alone is a difference worth a
  // suggestion, so `Drop` gives `drop`. One letter missing, one too many or two swapped are near
  // enough; `ac` is not, although `accept` begins with it.
  const struct {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"dorp", "drop"}, {"Drop", "drop"},      {"acept", "accept"}, {"accpet", "accept"},
      {"drop", ""},     {"xyzzy", ""},         {"ac", ""},          {"ACCEPT", "accept"},
      {"dro", "drop"},  {"acceptt", "accept"},
  };
  for (const auto& c : cases) {
    // The candidates are passed in by the caller, so the same search can serve statements,
    // directives, members or types, each with its own list.
    EXPECT_EQ(Nearest(c.word, {"accept", "drop"}), c.nearest) << c.word;
  }
}

}  // namespace
