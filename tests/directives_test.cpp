// The directives' table: what its rows promise the guide, the loader and a
// reload.
#include "directives/directives.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qel/reload_rules.hpp"
#include "runtime/policy.hpp"

namespace {

using qel::directives::DirectiveInfo;
using qel::directives::kDirectives;
using qel::directives::Values;

TEST(Directives, RowsKeepTheirPromises) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/docs/language.md");
  ASSERT_TRUE(in) << "docs/language.md";
  std::stringstream guide;
  guide << in.rdbuf();
  for (const DirectiveInfo& d : kDirectives) {
    // Hover and completion point to the section; a renamed heading breaks it.
    const bool headed =
        guide.str().find("## " + std::string(d.section) + "\n") != std::string::npos;
    EXPECT_TRUE(headed) << d.key << ": no section " << d.section;
    // A default that does not read would be dropped without a word.
    if (d.defaultValue == "none") continue;
    qel::directives::Values values;
    EXPECT_FALSE(qel::directives::Read(d, d.defaultValue, values)) << d.key;
  }
}

// The field a directive reads into, as text: what a row of the table below
// expects.
std::string shown(qel::directives::Id id, const Values& v) {
  using qel::directives::Id;
  std::string text;
  const auto list = [&text](const auto& items) {
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item.Text();
  };
  switch (id) {
    case Id::Listen:
      text = v.port;
      for (const auto& e : v.binds) text += " " + e.Text();
      return text;
    case Id::Upstream:
      list(v.upstream);
      return text;
    case Id::UpstreamProxy:
      return v.upstreamProxy == qel::directives::UpstreamHeader::V1   ? "v1"
             : v.upstreamProxy == qel::directives::UpstreamHeader::V2 ? "v2"
                                                                      : "off";
    case Id::ConnectTimeout:
      return std::to_string(v.connectTimeout.count()) + "ms";
    case Id::IdleTimeout:
      return std::to_string(v.idleTimeout.count()) + "ms";
    case Id::DrainTimeout:
      return std::to_string(v.drainTimeout.count()) + "ms";
    case Id::MaxConnections:
      return std::to_string(v.maxConnections);
    case Id::Default:
      return v.byDefault == qel::directives::Decision::Drop ? "drop" : "accept";
    default:
      return "?";
  }
}

// Each value as written: what it reads into, or the reader's fault (which
// the loader and the checker put in their own words around it).
TEST(Directives, ValuesReadOrSayWhy) {
  const struct {
    const char* key;
    const char* written;
    const char* read;   // shown(); "" when it does not read
    const char* fault;  // the reason; "" when it reads
  } rows[] = {
      // @listen: unquoted and quoted without a colon, as written; a quoted
      // value with a colon names addresses and ports.
      {"@listen", "9000", "9000", ""},
      {"@listen", "http", "http", ""},
      {"@listen", "'9000'", "'9000'", ""},
      {"@listen", "'127.0.0.1:5432'", "'127.0.0.1:5432' 127.0.0.1:5432", ""},
      {"@listen", "\"[::1]:5432\"", "\"[::1]:5432\" [::1]:5432", ""},
      {"@listen", "'127.0.0.1:5432, [::1]:5433'",
       "'127.0.0.1:5432, [::1]:5433' 127.0.0.1:5432 [::1]:5433", ""},
      {"@listen", "'0.0.0.0:0'", "'0.0.0.0:0' 0.0.0.0:0", ""},
      {"@listen", "'localhost:9000'", "",
       "'localhost' is not an IP address (a host name is not looked up)"},
      {"@listen", "'::1:9000'", "",
       "'::1:9000' has an IPv6 address outside brackets: write 127.0.0.1:9109 or [::1]:9109"},
      {"@listen", "'127.0.0.1:5432,'", "",
       "'' is not ADDRESS:PORT (such as 127.0.0.1:9109 or [::1]:9109)"},
      {"@listen", "'127.0.0.1:65536'", "", "'65536' is not a port (0 to 65535)"},
      // @upstream: names and addresses, quotes stripped.
      {"@upstream", "'db.internal:5432'", "db.internal:5432", ""},
      {"@upstream", "'10.0.0.5:5432, [2001:db8::5]:5432'", "10.0.0.5:5432 [2001:db8::5]:5432", ""},
      {"@upstream", "'db.internal'", "",
       "'db.internal' is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or "
       "[2001:db8::5]:5432)"},
      {"@upstream", "'db.internal:0'", "", "'0' is not a port (1 to 65535)"},
      {"@upstream", "''", "",
       "'' is not HOST:PORT (such as db.internal:5432, 10.0.0.5:5432 or [2001:db8::5]:5432)"},
      // @upstream_proxy: bare words only.
      {"@upstream_proxy", "v1", "v1", ""},
      {"@upstream_proxy", "v2", "v2", ""},
      {"@upstream_proxy", "off", "off", ""},
      {"@upstream_proxy", "V2", "", "is not v1, v2 or off"},
      {"@upstream_proxy", "'v2'", "", "is not v1, v2 or off"},
      // Timeouts: seconds, or a number and a unit; cut to milliseconds.
      {"@idle_timeout", "5", "5000ms", ""},
      {"@idle_timeout", "0.5", "500ms", ""},
      {"@idle_timeout", "'250ms'", "250ms", ""},
      {"@idle_timeout", "'5s'", "5000ms", ""},
      {"@idle_timeout", "'10m'", "600000ms", ""},
      {"@idle_timeout", "'1.5h'", "5400000ms", ""},
      {"@idle_timeout", "'0.0015s'", "1ms", ""},
      {"@idle_timeout", "'24h'", "86400000ms", ""},
      {"@idle_timeout", "'86400'", "86400000ms", ""},
      {"@idle_timeout", "0", "", "'0' is out of range: a timeout is from 1ms to 24h"},
      {"@idle_timeout", "'0.0009s'", "", "'0.0009s' is out of range: a timeout is from 1ms to 24h"},
      {"@idle_timeout", "'86400.001'", "",
       "'86400.001' is out of range: a timeout is from 1ms to 24h"},
      {"@idle_timeout", "'99999999999999999999999h'", "",
       "'99999999999999999999999h' is out of range: a timeout is from 1ms to 24h"},
      {"@idle_timeout", "fast", "",
       "'fast' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@idle_timeout", "'5 s'", "",
       "'5 s' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@idle_timeout", "'-1'", "",
       "'-1' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@idle_timeout", "'.5'", "",
       "'.5' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@idle_timeout", "'5.s'", "",
       "'5.s' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@idle_timeout", "'5d'", "",
       "'5d' is not a duration: write seconds, such as 5 or 0.5, or a number and a unit, "
       "quoted, such as '250ms', '5s', '10m' or '1h'"},
      {"@connect_timeout", "'1h'", "3600000ms", ""},
      {"@connect_timeout", "'61m'", "", "'61m' is out of range: a timeout is from 1ms to 1h"},
      {"@drain_timeout", "'2m'", "120000ms", ""},
      {"@drain_timeout", "'25h'", "", "'25h' is out of range: a timeout is from 1ms to 24h"},
      // @max_connections: a count from 1; without it, the descriptor limit.
      {"@max_connections", "1", "1", ""},
      {"@max_connections", "10000000", "10000000", ""},
      {"@max_connections", "'5000'", "5000", ""},
      {"@max_connections", "0", "",
       "'0' is not a number of connections from 1 to 10000000 (without @max_connections, the "
       "process's descriptor limit sets it)"},
      {"@max_connections", "10000001", "",
       "'10000001' is not a number of connections from 1 to 10000000 (without "
       "@max_connections, the process's descriptor limit sets it)"},
      {"@max_connections", "1.5", "",
       "'1.5' is not a number of connections from 1 to 10000000 (without @max_connections, the "
       "process's descriptor limit sets it)"},
      // @default: a bare word, exactly.
      {"@default", "drop", "drop", ""},
      {"@default", "accept", "accept", ""},
      {"@default", "deny", "", "is not accept or drop"},
      {"@default", "'drop'", "", "is not accept or drop"},
      {"@default", "Drop", "", "is not accept or drop"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + row.written);
    const DirectiveInfo* d = qel::directives::FindDirective(row.key);
    ASSERT_NE(d, nullptr);
    Values values = qel::directives::Defaults();
    const std::string before = shown(d->id, values);
    const auto fault = qel::directives::Read(*d, row.written, values);
    EXPECT_EQ(fault ? fault->reason : "", row.fault);
    // A value that does not read leaves what was there.
    EXPECT_EQ(shown(d->id, values), fault ? before : row.read);
  }
}

// The defaults of the relaying directives and @default, as their rows give them, are
// the fields' own: code that builds Values without Defaults() serves alike.
TEST(Directives, DefaultsAreTheFieldsOwn) {
  using qel::directives::Id;
  const Values fields;
  const Values rows = qel::directives::Defaults();
  for (Id id : {Id::Upstream, Id::UpstreamProxy, Id::ConnectTimeout, Id::IdleTimeout,
                Id::DrainTimeout, Id::MaxConnections, Id::Default}) {
    EXPECT_EQ(shown(id, rows), shown(id, fields)) << qel::directives::Row(id).key;
  }
}

TEST(ReloadRules, ARestartIsNeededWhereTheRowSays) {
  qel::runtime::Policy next;
  next.port = "9001";
  next.type = "edge";
  next.proxy = std::make_shared<const qel::sets::AddressSet>();
  next.reusePort = true;
  next.log = qel::runtime::LogForm::Json;
  next.metrics = qel::sets::Endpoint{};
  next.metrics->port = 9109;
  // Taken at a reload: no line for them.
  next.upstream = {qel::sets::HostPort{"db.internal", 5432, false}};
  next.upstreamProxy = qel::directives::UpstreamHeader::V2;
  next.connectTimeout = std::chrono::milliseconds(1);
  next.idleTimeout = std::chrono::milliseconds(1);
  next.drainTimeout = std::chrono::milliseconds(1);
  next.maxConnections = 1;
  next.byDefault = qel::directives::Decision::Drop;
  const std::optional<qel::sets::Endpoint> none;
  const qel::cmd::Serving serving{"8080", "all", false, qel::runtime::LogForm::Console, none, ""};
  // @proxy is taken with the policy: no line for it.
  const std::vector<std::string> expected = {
      "Policy reload: @listen 9001 needs a restart; still listening on :8080",
      "Policy reload: @type edge needs a restart; still serving as all",
      "Policy reload: @reuseport on needs a restart; the socket stays as it is (off)",
      "Policy reload: @log json needs a restart; decisions are still logged as console",
      "Policy reload: @metrics " + next.metrics->Text() + " needs a restart; no metrics are served",
  };
  EXPECT_EQ(qel::cmd::RestartNotes(next, serving), expected);

  const qel::runtime::Policy same;
  const std::optional<qel::sets::Endpoint> unchanged;
  const qel::cmd::Serving as{"", "", false, qel::runtime::LogForm::Console, unchanged, ""};
  EXPECT_TRUE(qel::cmd::RestartNotes(same, as).empty());
}

// @listen's addresses and ports: a change of what is bound takes a restart,
// said as a changed port is; the same binds written otherwise take none.
TEST(ReloadRules, ListenBindsAreComparedAsBound) {
  const struct {
    const char* serving;  // @listen at start-up, as written
    const char* next;
    const char* note;  // "" none
  } rows[] = {
      {"9000", "9000", ""},
      {"9000", "'127.0.0.1:9000'",
       "Policy reload: @listen '127.0.0.1:9000' needs a restart; still listening on :9000"},
      {"'127.0.0.1:9000'", "9000",
       "Policy reload: @listen 9000 needs a restart; still listening on 127.0.0.1:9000"},
      {"'127.0.0.1:9000, [::1]:9000'", "'127.0.0.1:9001'",
       "Policy reload: @listen '127.0.0.1:9001' needs a restart; still listening on "
       "127.0.0.1:9000, [::1]:9000"},
      {"'127.0.0.1:9000'", "\"127.0.0.1:9000\"", ""},
      {"'127.0.0.1:9000,[::1]:9000'", "'127.0.0.1:9000, [::1]:9000'", ""},
      {"'[::1]:9000, 127.0.0.1:9000'", "'127.0.0.1:9000, [::1]:9000'",
       "Policy reload: @listen '127.0.0.1:9000, [::1]:9000' needs a restart; still listening on "
       "[::1]:9000, 127.0.0.1:9000"},
  };
  const std::optional<qel::sets::Endpoint> none;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.serving) + " -> " + row.next);
    qel::runtime::Policy next;
    const DirectiveInfo& listen = qel::directives::Row(qel::directives::Id::Listen);
    ASSERT_FALSE(qel::directives::Read(listen, row.next, next));
    next.type = "all";
    const qel::cmd::Serving serving{row.serving, "all", false, qel::runtime::LogForm::Console,
                                    none,        ""};
    const std::vector<std::string> notes = qel::cmd::RestartNotes(next, serving);
    EXPECT_EQ(notes, *row.note ? std::vector<std::string>{row.note} : std::vector<std::string>{});
  }
}

}  // namespace
