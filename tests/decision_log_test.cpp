// Decisions for machines: with @log json, `qel run` writes one JSON object
// per connection on standard output in place of the console line, end to end
// on loopback; without it (or with @log console) the console lines stay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;  // keeps the keys in the order written

const std::string kBanner = "QE Accepted Connection\n";

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on :"); }

// The local port of a connected socket.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmmZ", or nullopt
// when the text has any other form.
std::optional<std::int64_t> rfc3339Millis(const std::string& text) {
  // 'd' a digit, anything else itself.
  constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != form.size()) return std::nullopt;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'd' ? !digit : text[i] != form[i]) return std::nullopt;
  }
  std::tm t{};
  int ms = 0;
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
              &t.tm_min, &t.tm_sec, &ms);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&t)) * 1000 + ms;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The keys of `object` in the order they were written.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class DecisionLog : public ::testing::Test {
 protected:
  void start(const std::string& body) {
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>(withPort(body));
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script_->path()});
    ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  }
  std::string withPort(const std::string& body) const {
    return "@listen " + std::to_string(port_) + "\n" + body;
  }
  // The standard-output line that tells of the connection from `ip`:`port`.
  std::optional<std::string> lineFor(const std::string& ip, int port) {
    const std::string console = ip + ":" + std::to_string(port);
    const std::string json = "\"peer\":\"" + console + "\"";
    return server_->waitForLine(
        [&](std::string_view l) {
          return l.find(json) != std::string_view::npos || l.ends_with(" " + console);
        },
        10s);
  }

  int port_ = 0;
  std::unique_ptr<TempFile> script_;
  std::unique_ptr<ServerProcess> server_;
};

// Each kind of decision, as the fields say it: who decided, and the fault
// when a listener's fault dropped the peer. The peer's address chooses the
// decision.
TEST_F(DecisionLog, FieldsSayWhatDecided) {
  ASSERT_NO_FATAL_FAILURE(
      start("@log json\n"
            "listener Gate(conn) {\n"
            "  if conn.ip == '127.0.0.2' then drop end\n"
            "  if conn.ip == '127.0.0.3' then accept end\n"
            "}\n"
            "listener Bad(conn) { if conn.ip == '127.0.0.4' then x = conn.port + 'abc' end }\n"));
  const std::vector<std::string> judged = {"time", "peer", "ip", "port", "decision", "listener"};
  const struct {
    const char* ip;
    const char* decision;
    const char* listener;
    const char* fault;  // null: no fault key
  } rows[] = {
      {"127.0.0.2", "drop", "Gate", nullptr},
      {"127.0.0.3", "accept", "Gate", nullptr},
      {"127.0.0.4", "drop", "Bad",
       "VM Panic: add: cannot add integer and text that is not a number"},
      {"127.0.0.5", "accept", "default", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    const std::int64_t before = nowMillis();
    const int fd = ConnectFrom(row.ip, 0, port_);
    ASSERT_GE(fd, 0);
    const int port = localPort(fd);
    EXPECT_EQ(ReadToEnd(fd), std::string(row.decision) == "accept" ? kBanner : "");
    close(fd);
    const auto line = lineFor(row.ip, port);
    const std::int64_t after = nowMillis();
    ASSERT_TRUE(line.has_value()) << server_->out();
    Json got = Json::parse(*line);
    std::vector<std::string> keys = judged;
    if (row.fault) keys.push_back("fault");
    EXPECT_EQ(keysOf(got), keys) << *line;
    const auto at = rfc3339Millis(got["time"].get<std::string>());
    ASSERT_TRUE(at.has_value()) << *line;
    EXPECT_GE(*at, before) << *line;
    EXPECT_LE(*at, after) << *line;
    EXPECT_EQ(got["peer"], std::string(row.ip) + ":" + std::to_string(port));
    EXPECT_EQ(got["ip"], row.ip);
    EXPECT_EQ(got["port"], port);
    EXPECT_EQ(got["decision"], row.decision);
    EXPECT_EQ(got["listener"], row.listener);
    if (row.fault) {
      EXPECT_EQ(got["fault"], row.fault);
    }
  }
}

// Behind a balancer: a relayed connection is the client's, with its own
// address and port; one that is not from a trusted balancer, or whose header
// is malformed, is dropped unjudged and says why in "refused" (no listener
// ran, so there is none to name).
TEST_F(DecisionLog, BalancersClientsAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(
      start("@log json\n@proxy '127.0.0.1'\n"
            "listener Gate(conn) { if conn.ip == '192.0.2.7' then drop end }\n"));
  const struct {
    const char* from;
    std::string header;
    std::string peer, ip;
    int port;  // 0: the client socket's own
    std::string refused;
  } rows[] = {
      {"127.0.0.1", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n", "192.0.2.7:40000", "192.0.2.7",
       40000, ""},
      {"127.0.0.2", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n", "", "127.0.0.2", 0,
       "the peer is not a balancer named by @proxy"},
      {"127.0.0.1", "PROXY TCP9 nonsense\r\n", "", "127.0.0.1", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header + " from " + row.from);
    const int fd = ConnectFrom(row.from, 0, port_);
    ASSERT_GE(fd, 0);
    const int own = localPort(fd);
    ASSERT_EQ(send(fd, row.header.data(), row.header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.header.size()));
    EXPECT_EQ(ReadToEnd(fd), "");
    close(fd);
    const int port = row.port ? row.port : own;
    const auto line = lineFor(row.ip, port);
    ASSERT_TRUE(line.has_value()) << server_->out();
    Json got = Json::parse(*line);
    EXPECT_EQ(got["port"], port);
    EXPECT_EQ(got["decision"], "drop");
    if (!row.peer.empty()) {
      EXPECT_EQ(got["peer"], row.peer);
      EXPECT_EQ(got["listener"], "Gate") << *line;
      continue;
    }
    EXPECT_EQ(keysOf(got),
              (std::vector<std::string>{"time", "peer", "ip", "port", "decision", "refused"}))
        << *line;
    // The malformed header's reason is the header reader's own text.
    if (!row.refused.empty()) {
      EXPECT_EQ(got["refused"], row.refused);
    }
    EXPECT_FALSE(got["refused"].get<std::string>().empty());
  }
}

// A burst from many clients at once, then a stop: every connection has one
// whole, valid JSON line, written before the process ends.
TEST_F(DecisionLog, BurstGivesOneWholeLinePerConnection) {
  ASSERT_NO_FATAL_FAILURE(
      start("@log json\nlistener Gate(conn) { if conn.ip == '127.0.0.2' then drop end }\n"));
  // Half the clients are dropped, half accepted by default.
  constexpr int kClients = 8, kEach = 50;
  std::vector<std::vector<std::string>> peers(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string from = c % 2 ? "127.0.0.3" : "127.0.0.2";
      for (int i = 0; i < kEach; ++i) {
        const int fd = ConnectFrom(from, 0, port_);
        if (fd < 0) return;
        peers[c].push_back(from + ":" + std::to_string(localPort(fd)));
        (void)ReadToEnd(fd);
        CloseWithReset(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  ASSERT_EQ(server_->waitForExit(10s), std::optional<int>(0));
  std::multiset<std::string> expected;
  for (const auto& p : peers) expected.insert(p.begin(), p.end());
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kClients * kEach));
  std::multiset<std::string> seen;
  const auto lines = server_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(isListening(lines.front())) << lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Json got = Json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << lines[i];
    seen.insert(got["peer"].get<std::string>());
    const bool dropped = got["ip"] == "127.0.0.2";
    EXPECT_EQ(got["decision"], dropped ? "drop" : "accept") << lines[i];
    EXPECT_EQ(got["listener"], dropped ? "Gate" : "default") << lines[i];
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(server_->out().ends_with("}\n"));
}

// Without @log, or with @log console, standard output is what it always was.
TEST_F(DecisionLog, ConsoleFormUnchanged) {
  for (const std::string directive : {"", "@log console\n"}) {
    SCOPED_TRACE(directive);
    ASSERT_NO_FATAL_FAILURE(
        start(directive + "listener Gate(conn) { if conn.ip == '127.0.0.2' then drop end }\n"));
    std::string expected = "QE Backend listening on :" + std::to_string(port_) + " (type: all)\n";
    for (const std::string ip : {"127.0.0.2", "127.0.0.3"}) {
      const int fd = ConnectFrom(ip, 0, port_);
      ASSERT_GE(fd, 0);
      const int port = localPort(fd);
      (void)ReadToEnd(fd);
      close(fd);
      ASSERT_TRUE(lineFor(ip, port).has_value()) << server_->out();
      expected += (ip == "127.0.0.2" ? "[DROP]" : "[ACCEPT]") + std::string(" Connection from ") +
                  ip + ":" + std::to_string(port) + "\n";
    }
    EXPECT_EQ(server_->out(), expected);
    server_.reset();
  }
}

// @default decides the peers no listener decides on: with `drop`, a peer
// the allow list does not name is dropped, on the same console line as any
// drop (and as "default" in JSON); without it, accepted as always. The
// peer's source address chooses the path.
TEST_F(DecisionLog, DefaultDecidesWhatNoListenerDecides) {
  const std::string allow = "listener Allow(conn) { if conn.ip == '127.0.0.2' then accept end }\n";
  const struct {
    std::string policy;
    const char* ip;
    const char* line;  // the console line, or the JSON fields, up to the peer
  } rows[] = {
      {"@default drop\n" + allow, "127.0.0.2", "[ACCEPT] Connection from "},
      {"@default drop\n" + allow, "127.0.0.3", "[DROP] Connection from "},
      {allow, "127.0.0.2", "[ACCEPT] Connection from "},
      {allow, "127.0.0.3", "[ACCEPT] Connection from "},
      {"@default accept\n" + allow, "127.0.0.3", "[ACCEPT] Connection from "},
      {"@log json\n@default drop\n" + allow, "127.0.0.3",
       R"("decision":"drop","listener":"default"})"},
  };
  std::string running;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy + " from " + row.ip);
    if (row.policy != running) {
      server_.reset();
      ASSERT_NO_FATAL_FAILURE(start(row.policy));
      running = row.policy;
    }
    const int fd = ConnectFrom(row.ip, 0, port_);
    ASSERT_GE(fd, 0);
    const int port = localPort(fd);
    const bool accepted = std::string_view(row.line).starts_with("[ACCEPT]");
    EXPECT_EQ(ReadToEnd(fd), accepted ? kBanner : "");
    close(fd);
    const auto line = lineFor(row.ip, port);
    ASSERT_TRUE(line.has_value()) << server_->out();
    const std::string peer = std::string(row.ip) + ":" + std::to_string(port);
    if (line->starts_with("{")) {
      EXPECT_TRUE(line->ends_with(row.line)) << *line;
    } else {
      EXPECT_EQ(*line, row.line + peer);
    }
  }
}

// A value that names no form stops start-up, standard output untouched; at a
// reload it leaves the running policy in force, and a changed form waits for
// a restart while the new listeners serve in the old form.
TEST_F(DecisionLog, BadOrChangedValues) {
  for (const std::string value : {"xml", "JSON", "'json'"}) {
    port_ = FreeLoopbackPort();
    TempFile script(withPort("@log " + value + "\nlistener A(conn) { accept }\n"));
    const ProcessResult r = runQel({"run", script.path()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "Directive Error in @log: '" + value + "' is not console or json\n");
    EXPECT_EQ(r.out, "");
  }

  ASSERT_NO_FATAL_FAILURE(start("listener A(conn) { accept }\n"));
  auto reload = [&](const std::string& body, std::string_view says) {
    std::ofstream(script_->path(), std::ios::trunc) << withPort(body);
    ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
    EXPECT_TRUE(server_->waitForErrorLine(
        [&](std::string_view l) { return l.find(says) != std::string_view::npos; }, 10s))
        << server_->err();
  };
  reload("@log syslog\nlistener A(conn) { drop }\n",
         "Policy not reloaded: the running policy stays in force");
  EXPECT_NE(server_->err().find("Directive Error in @log: 'syslog' is not console or json"),
            std::string::npos)
      << server_->err();
  int fd = ConnectLoopback(port_);
  EXPECT_EQ(ReadToEnd(fd), kBanner);  // the running policy
  close(fd);

  reload("@log json\nlistener A(conn) { drop }\n",
         "Policy reload: @log json needs a restart; decisions are still logged as console");
  EXPECT_TRUE(server_->waitForErrorLine(
      [](std::string_view l) {
        return l.find("Policy reloaded: 1 listener") != std::string_view::npos;
      },
      10s));
  fd = ConnectLoopback(port_);
  const int port = localPort(fd);
  EXPECT_EQ(ReadToEnd(fd), "");  // the new listener, in the old form
  close(fd);
  EXPECT_EQ(lineFor("127.0.0.1", port), "[DROP] Connection from 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace qel::testing
