// The directives a policy may give, defined once, one row each: its key, how
// its value reads (text to a typed value, or a fault), its default, whether a
// reload may change it, its one line for editors and its section of the
// language guide. Loading a policy reads values through the rows, `qel check`
// reports on them through the rows, a reload decides by them what needs a
// restart, and editors complete and describe from them. A directive key not
// in this table is accepted by the parser and ignored.
//
// A library of its own, below the parser: the readers need sets/ (a @proxy
// set, a @metrics endpoint, @listen's bind addresses, @upstream's services), and the loader, the
// checker, the reload rules and the language server all read the same rows; none of them is below
// another.
//
// A new directive: its Id, its row, its reader and its field of Values here
// (a loaded policy is its Values), and the code that uses the value.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sets/endpoint.hpp"
#include "sets/sets.hpp"

namespace qel::directives {

enum class Id : std::uint8_t {
  Listen,
  Type,
  Proxy,
  ReusePort,
  Log,
  Metrics,
  Upstream,
  UpstreamProxy,
  ConnectTimeout,
  IdleTimeout,
  DrainTimeout,
  MaxConnections,
  Default,
};

// How each connection's decision is written to standard output (@log).
enum class LogForm { Console, Json };

// What happens to a peer no listener decides on (@default).
enum class Decision : std::uint8_t { Accept, Drop };

// The PROXY protocol header a relayed connection begins with (@upstream_proxy).
enum class UpstreamHeader : std::uint8_t { Off, V1, V2 };

// What a policy's directives say: for each key, its last value as read, or
// its default (Defaults()).
struct Values {
  std::string port;  // the last @listen, as written (a service name is looked up as it is bound)
  std::string type;  // the last @type, a free label, as written
  // The load balancers trusted to send a PROXY protocol header; null: none.
  std::shared_ptr<const sets::AddressSet> proxy;
  bool reusePort = false;
  LogForm log = LogForm::Console;
  std::optional<sets::Endpoint> metrics;  // none: no metrics are served
  // @listen's addresses and ports, when it names them ('127.0.0.1:9000');
  // empty: every address, on `port`.
  std::vector<sets::Endpoint> binds;
  // Where accepted connections are relayed (@upstream; empty: nowhere), and
  // how: the header they begin with, the time limits, the most at once.
  std::vector<sets::HostPort> upstream;
  UpstreamHeader upstreamProxy = UpstreamHeader::Off;
  std::chrono::milliseconds connectTimeout{5000};  // to connect to an upstream
  std::chrono::milliseconds idleTimeout{600000};   // without a byte either way
  std::chrono::milliseconds drainTimeout{30000};   // at a stop, for relays to end
  std::size_t maxConnections = 0;                  // 0: from the process's descriptor limit
  Decision byDefault = Decision::Accept;           // for a peer no listener decides on
};

// Why a value does not read. The loader and `qel check` say it each in its
// own words around `reason` (policy/loader.cpp, checker/directive_findings.cpp).
struct Fault {
  enum class Kind {
    NotOneOf,      // reason: what it is not ("is not on or off"), said of the value as written
    Unreadable,    // reason: the whole of why
    MalformedSet,  // reason: why the set does not read
    PortSet,       // a set of ports where addresses are wanted; reason: what is taken instead
  };
  Kind kind;
  std::string reason;
};

// What `qel check` says of a value that reads but will not serve as meant.
struct Advice {
  bool error;  // `qel run` will not start (else: it runs, but not as meant)
  std::string message;
};

// Reads `text` (without quotes, where the row strips them) into its field of
// `into`; the fault when it does not read.
using Reader = std::optional<Fault> (*)(std::string_view text, Values& into);
// Advice on a value as written that read into `read`, or nothing.
using Advisor = std::optional<Advice> (*)(std::string_view written, const Values& read);

// Whether a running server takes a changed value at a reload.
enum class Reload {
  Live,     // the new value serves with the new policy
  Restart,  // kept as it was at start-up: a reload logs that it needs a restart
};

struct DirectiveInfo {
  Id id;
  std::string_view key;  // with its "@", exact and case-sensitive
  Reader read;
  bool unquoted;                  // quotes around the value are stripped before it is read
  std::string_view defaultValue;  // used when a policy gives none; "none": no value at all
  Reload reload;
  std::string_view description;  // one line, for editors
  std::string_view section;      // the language guide's section (docs/language.md) about it
  // `qel check`: the code of its findings on the value ("" none), advice on
  // a value that reads (null none), and whether every occurrence is checked
  // rather than only the last, which is the one served.
  std::string_view valueCode;
  Advisor advise;
  bool checkedEach;
  // Offered in the plain completion list every client gets, which names the
  // directives it always has.
  bool plainCompletion;
};

std::optional<Fault> ReadListen(std::string_view text, Values& into);
std::optional<Fault> ReadType(std::string_view text, Values& into);
std::optional<Fault> ReadProxy(std::string_view text, Values& into);
std::optional<Fault> ReadReusePort(std::string_view text, Values& into);
std::optional<Fault> ReadLog(std::string_view text, Values& into);
std::optional<Fault> ReadMetrics(std::string_view text, Values& into);
std::optional<Fault> ReadUpstream(std::string_view text, Values& into);
std::optional<Fault> ReadUpstreamProxy(std::string_view text, Values& into);
std::optional<Fault> ReadConnectTimeout(std::string_view text, Values& into);
std::optional<Fault> ReadIdleTimeout(std::string_view text, Values& into);
std::optional<Fault> ReadDrainTimeout(std::string_view text, Values& into);
std::optional<Fault> ReadMaxConnections(std::string_view text, Values& into);
std::optional<Fault> ReadDefault(std::string_view text, Values& into);
std::optional<Advice> AdviseListen(std::string_view written, const Values& read);
std::optional<Advice> AdviseMetrics(std::string_view written, const Values& read);
// Advice on directive `id`, which only serves relayed connections: a warning
// when `read` (the whole policy's values) has no @upstream.
template <Id id>
std::optional<Advice> AdviseRelayed(std::string_view written, const Values& read);

inline constexpr std::array kDirectives = {
    DirectiveInfo{Id::Listen, "@listen", ReadListen, false, "8080", Reload::Restart,
                  "the TCP port the policy is served on, on every address", "The shape of a policy",
                  "listen-value", AdviseListen, true, true},
    DirectiveInfo{Id::Type, "@type", ReadType, false, "all", Reload::Restart,
                  "a free-form label for the service, read by scripts as conn.protocol",
                  "The shape of a policy", "", nullptr, false, true},
    DirectiveInfo{Id::Proxy, "@proxy", ReadProxy, true, "none", Reload::Live,
                  "the load balancers trusted to send a PROXY protocol header naming the "
                  "client, as a set literal ('10.0.0.0/8, 192.0.2.7'); every other peer is "
                  "dropped",
                  "@proxy", "proxy-value", nullptr, false, false},
    DirectiveInfo{Id::ReusePort, "@reuseport", ReadReusePort, false, "off", Reload::Restart,
                  "whether the listening socket shares its port with other qel processes "
                  "(on or off; SO_REUSEPORT), for upgrades without a refused connection",
                  "@reuseport", "reuseport-value", nullptr, false, false},
    DirectiveInfo{Id::Log, "@log", ReadLog, false, "console", Reload::Restart,
                  "how each connection's decision is written to standard output: console (a "
                  "line of text) or json (one JSON object a line)",
                  "@log", "log-value", nullptr, false, false},
    DirectiveInfo{Id::Metrics, "@metrics", ReadMetrics, true, "none", Reload::Restart,
                  "the address and port ('127.0.0.1:9109', '[::1]:9109') where Prometheus "
                  "metrics are served over HTTP at /metrics; none are served without it",
                  "@metrics", "metrics-value", AdviseMetrics, false, false},
    DirectiveInfo{Id::Upstream, "@upstream", ReadUpstream, true, "none", Reload::Live,
                  "the service accepted connections are relayed to, as HOST:PORT "
                  "('db.internal:5432'), or several separated by commas, taken in turn; "
                  "without it, an accepted peer is sent the banner and closed",
                  "@upstream", "upstream-value", nullptr, false, false},
    DirectiveInfo{
        Id::UpstreamProxy, "@upstream_proxy", ReadUpstreamProxy, false, "off", Reload::Live,
        "whether a relayed connection begins with a PROXY protocol header naming the "
        "client: v1 (text), v2 (binary) or off",
        "@upstream_proxy", "upstream-proxy-value", AdviseRelayed<Id::UpstreamProxy>, false, false},
    DirectiveInfo{Id::ConnectTimeout, "@connect_timeout", ReadConnectTimeout, true, "5s",
                  Reload::Live,
                  "how long a connect to an upstream may take before the next one is tried: "
                  "seconds (5, 0.5) or a quoted duration ('250ms', '10m', '1h')",
                  "@connect_timeout", "connect-timeout-value", AdviseRelayed<Id::ConnectTimeout>,
                  false, false},
    DirectiveInfo{Id::IdleTimeout, "@idle_timeout", ReadIdleTimeout, true, "10m", Reload::Live,
                  "how long a relayed connection may pass no byte either way before both sides "
                  "are reset: seconds (600) or a quoted duration ('10m')",
                  "@idle_timeout", "idle-timeout-value", AdviseRelayed<Id::IdleTimeout>, false,
                  false},
    DirectiveInfo{Id::DrainTimeout, "@drain_timeout", ReadDrainTimeout, true, "30s", Reload::Live,
                  "how long a stop waits for relayed connections to end before it cuts them: "
                  "seconds (30) or a quoted duration ('2m')",
                  "@drain_timeout", "drain-timeout-value", AdviseRelayed<Id::DrainTimeout>, false,
                  false},
    DirectiveInfo{Id::MaxConnections, "@max_connections", ReadMaxConnections, true, "none",
                  Reload::Live,
                  "the most connections relayed at once (1 to 10000000); without it, as many as "
                  "the process's descriptor limit allows",
                  "@max_connections", "max-connections-value", AdviseRelayed<Id::MaxConnections>,
                  false, false},
    DirectiveInfo{Id::Default, "@default", ReadDefault, false, "accept", Reload::Live,
                  "what happens to a peer no listener decides on: accept (without the "
                  "directive) or drop",
                  "@default", "default-value", nullptr, false, false},
};

// Each row sits at its Id, so that a row is found by its Id without a search.
constexpr bool RowsInIdOrder() {
  for (std::size_t i = 0; i < kDirectives.size(); ++i) {
    if (static_cast<std::size_t>(kDirectives[i].id) != i) return false;
  }
  return true;
}
static_assert(RowsInIdOrder(), "kDirectives rows must be in Id order");
static_assert(kDirectives.size() == static_cast<std::size_t>(Id::Default) + 1,
              "a row for every Id");

constexpr const DirectiveInfo& Row(Id id) { return kDirectives[static_cast<std::size_t>(id)]; }

// The entry for `key`, or null when the key is not a known directive.
constexpr const DirectiveInfo* FindDirective(std::string_view key) {
  for (const DirectiveInfo& d : kDirectives) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

// Reads `written`, a value as the script gives it, into `into` through
// `d`'s reader: the one place quotes are stripped. The fault, if it does not
// read (`into` is then as it was).
std::optional<Fault> Read(const DirectiveInfo& d, std::string_view written, Values& into);

// Every directive's default, read through its row.
Values Defaults();

}  // namespace qel::directives
