// The checker's finding codes, defined once: each code's name, for the
// findings that use it, and its one-line summary, in the order the language
// guide (docs/language.md) has a section for each.
//
// A new finding: its code and row here, the check that reports it, a section
// of the guide, and tests.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "checker/checker.hpp"
#include "directives/directives.hpp"

namespace qel::checker {

namespace code {
// The codes are views of string literals, which live as long as the program, so Finding::code can
// hold one without copying or owning it. The text itself is the stable code that reports show, as
// in "[parse-error]", so changing it changes what users and tools see, while renaming the constant
// does not.
inline constexpr std::string_view ParseError = "parse-error";
inline constexpr std::string_view UnsupportedOperator = "unsupported-operator";
inline constexpr std::string_view GlobalUnbound = "global-unbound";
// Where a directive's row in directives::kDirectives names a code as its valueCode, the link is by
// text and not by constant. Such a code has to be respelled in both tables together, or the second
// assertion below stops the build.
inline constexpr std::string_view ListenValue = "listen-value";
inline constexpr std::string_view UnknownDirective = "unknown-directive";
inline constexpr std::string_view ProxyValue = "proxy-value";
inline constexpr std::string_view ReusePortValue = "reuseport-value";
inline constexpr std::string_view LogValue = "log-value";
inline constexpr std::string_view MetricsValue = "metrics-value";
inline constexpr std::string_view UpstreamValue = "upstream-value";
inline constexpr std::string_view UpstreamProxyValue = "upstream-proxy-value";
inline constexpr std::string_view ConnectTimeoutValue = "connect-timeout-value";
inline constexpr std::string_view IdleTimeoutValue = "idle-timeout-value";
inline constexpr std::string_view DrainTimeoutValue = "drain-timeout-value";
inline constexpr std::string_view MaxConnectionsValue = "max-connections-value";
inline constexpr std::string_view DefaultValue = "default-value";
inline constexpr std::string_view NoEffect = "no-effect";
inline constexpr std::string_view UnboundName = "unbound-name";
inline constexpr std::string_view GlobalReadsName = "global-reads-name";
inline constexpr std::string_view ConnectionName = "connection-name";
inline constexpr std::string_view UnknownField = "unknown-field";
inline constexpr std::string_view MemberNotConn = "member-not-conn";
inline constexpr std::string_view UnknownType = "unknown-type";
inline constexpr std::string_view NumberVsText = "number-vs-text";
// Here `true` and `false` are text, not truth values, so a test such as `(a == b) == true` sets a
// truth value against a piece of text.
inline constexpr std::string_view TruthVsText = "truth-vs-text";
inline constexpr std::string_view AddressForm = "address-form";
inline constexpr std::string_view LinkLocal = "link-local";
inline constexpr std::string_view EmbeddedIpv4 = "embedded-ipv4";
inline constexpr std::string_view FixedField = "fixed-field";
// With left to right grouping, `a == 1 or b == 2` is taken as `((a == 1) or b) == 2`: the second
// comparison tests the result of the `or`, not b. Parentheses around each comparison keep them
// apart.
inline constexpr std::string_view ComparisonGrouping = "comparison-grouping";
// `not a == b` is taken as `(not a) == b`, so the negation is applied before the comparison and
// not to its result; `not (a == b)` negates the whole.
inline constexpr std::string_view NotGrouping = "not-grouping";
inline constexpr std::string_view DuplicateListener = "duplicate-listener";
inline constexpr std::string_view UnreachableListener = "unreachable-listener";
inline constexpr std::string_view AcceptAndDrop = "accept-and-drop";
inline constexpr std::string_view NoDecision = "no-decision";
inline constexpr std::string_view SameDecision = "same-decision";
inline constexpr std::string_view SetLiteral = "set-literal";
inline constexpr std::string_view SetFile = "set-file";
inline constexpr std::string_view SetKind = "set-kind";
inline constexpr std::string_view SetWholeFamily = "set-whole-family";
}  // namespace code

// The element type and the length are deduced from the rows, which is why each row spells out
// CodeInfo and why no count needs changing when a row is added. The table is constexpr so that the
// assertions below can read it while compiling. They look at rows alone, so a new constant above
// needs its row added by hand.
inline constexpr std::array kCodes = {
    CodeInfo{code::ParseError, "the script does not parse"},
    CodeInfo{code::UnsupportedOperator, "an operator that parses but does not compile"},
    CodeInfo{code::GlobalUnbound, "a global whose expression does not compile, left unbound"},
    CodeInfo{code::ListenValue, "a @listen value that is not a port"},
    CodeInfo{code::UnknownDirective, "a directive that is ignored"},
    CodeInfo{code::ProxyValue, "a @proxy value that is not a set of addresses"},
    CodeInfo{code::ReusePortValue, "a @reuseport value other than on or off"},
    CodeInfo{code::LogValue, "a @log value other than console or json"},
    CodeInfo{code::MetricsValue, "a @metrics value that is not an address and port"},
    CodeInfo{code::UpstreamValue, "an @upstream value that is not a list of HOST:PORT"},
    CodeInfo{code::UpstreamProxyValue,
             "an @upstream_proxy value other than v1, v2 or off, or one without @upstream"},
    CodeInfo{code::ConnectTimeoutValue,
             "a @connect_timeout value that is not a duration, or one without @upstream"},
    CodeInfo{code::IdleTimeoutValue,
             "an @idle_timeout value that is not a duration, or one without @upstream"},
    CodeInfo{code::DrainTimeoutValue,
             "a @drain_timeout value that is not a duration, or one without @upstream"},
    CodeInfo{code::MaxConnectionsValue,
             "a @max_connections value that is not a count, or one without @upstream"},
    CodeInfo{code::DefaultValue, "a @default value other than accept or drop"},
    CodeInfo{code::NoEffect, "an expression standing alone as a statement"},
    CodeInfo{code::UnboundName, "a name that reads nil"},
    CodeInfo{code::GlobalReadsName, "a global's expression that reads a name"},
    CodeInfo{code::ConnectionName, "a listener whose connection is not named conn"},
    CodeInfo{code::UnknownField, "a member conn does not have"},
    CodeInfo{code::MemberNotConn, "a member read on something other than conn"},
    CodeInfo{code::UnknownType, "a `new` that makes nil: a type that does not exist"},
    CodeInfo{code::NumberVsText, "a number compared for equality with text"},
    CodeInfo{code::TruthVsText,
             "a test's truth value compared with `true` or `false`, which are text"},
    CodeInfo{code::AddressForm, "an address not written as the server shows it"},
    CodeInfo{code::LinkLocal, "a link-local address"},
    CodeInfo{code::EmbeddedIpv4, "an IPv6 address that carries an IPv4 one"},
    CodeInfo{code::FixedField, "a rule on a member whose value is fixed"},
    CodeInfo{code::ComparisonGrouping, "comparisons joined by and/or, which group left to right"},
    CodeInfo{code::NotGrouping,
             "a `not` before a comparison, which negates only its first operand"},
    CodeInfo{code::DuplicateListener, "two listeners with one name"},
    CodeInfo{code::UnreachableListener, "a listener that never runs"},
    CodeInfo{code::AcceptAndDrop, "an `accept` and a `drop` on one path, where the drop wins"},
    CodeInfo{code::NoDecision, "a policy that leaves every peer to its default"},
    CodeInfo{code::SameDecision,
             "listeners that only ever decide as the default does, so every peer is decided alike"},
    CodeInfo{code::SetLiteral, "a set written as text that does not read"},
    CodeInfo{code::SetFile, "a set file named where it is not read"},
    CodeInfo{code::SetKind,
             "a membership test that never holds: an address against ports, or a port "
             "against addresses"},
    CodeInfo{code::SetWholeFamily,
             "a set entry that holds every IPv4 address (0.0.0.0/0, ::ffff:0:0/96) or every "
             "address (::/0)"},
};

// The lambda is called on the spot during compilation, so a repeated code fails the build and
// costs nothing at run time. Codes are compared by their text: two constants with different names
// but the same string count as a duplicate.
static_assert(
    [] {
      for (std::size_t i = 0; i < kCodes.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a row with itself. With 40 rows that
        // makes 780 comparisons; for the last row the inner loop has nothing to do.
        for (std::size_t j = i + 1; j < kCodes.size(); ++j) {
          if (kCodes[i].code == kCodes[j].code) return false;
        }
      }
      return true;
    }(),
    "each code has one row");
// A directive's row names the code of its value's findings: one of these.
static_assert(
    [] {
      for (const directives::DirectiveInfo& d : directives::kDirectives) {
        // An empty valueCode means the directive names no code for its value, so there is nothing
        // to look up.
        if (d.valueCode.empty()) continue;
        // Reset for each directive, so a match for one cannot count for the next.
        bool found = false;
        // Once true, found stays true through the remaining rows.
        for (const CodeInfo& c : kCodes) found = found || c.code == d.valueCode;
        if (!found) return false;
      }
      // The test runs one way, from directives to rows: a row that no directive names, or a code
      // that several share, passes.
      return true;
    }(),
    "every directive's value code has a row");

}  // namespace qel::checker
