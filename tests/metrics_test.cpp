// @metrics end to end: `qel run` serves Prometheus metrics over HTTP, and a
// scrape over loopback gives what a known sequence of connections and
// reloads should have counted; the text passes `promtool check metrics`
// where promtool is installed. A port that is taken and a malformed value
// stop the start with a clear line; without @metrics nothing is served.
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "QE Accepted Connection\n";

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on :"); }

// GET /metrics from 127.0.0.1:`port` over a plain socket: the body, or
// nullopt when the answer is not a 200 with a text body.
std::optional<std::string> scrape(int port) {
  const int fd = ConnectLoopback(port, 5s);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  const std::string answer = ReadToEnd(fd, 5s);
  close(fd);
  const auto end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || end == std::string::npos ||
      answer.substr(0, end).find("Content-Type: text/plain") == std::string::npos) {
    return std::nullopt;
  }
  return answer.substr(end + 4);
}

// The samples of a scrape: "name{labels}" (as written) to value.
std::map<std::string, double> samples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Checks `body` with `promtool check metrics`, where promtool is installed.
void expectPromtoolAccepts(const std::string& body) {
  const std::string promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) {
    std::cerr << "promtool is missing (Debian package prometheus): the scraped text is not "
                 "checked with it\n";
    return;
  }
  const ProcessResult r = runProcess({promtool, "check", "metrics"}, body, 30s);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << "\n" << body;
}

class Metrics : public ::testing::Test {
 protected:
  // Serves `body` with @metrics on a port the system picks; metricsPort_
  // is the one the start-up line names.
  void start(const std::string& body, std::vector<std::string> environment = {}) {
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>(withPort(body));
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script_->path()},
        ServerProcess::Options{.environment = std::move(environment)});
    ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
    const auto line = server_->waitForErrorLine(
        [](std::string_view l) { return l.find("Serving metrics on http://") != l.npos; }, 10s);
    ASSERT_TRUE(line.has_value()) << server_->err();
    const std::string prefix = "Serving metrics on http://127.0.0.1:";
    const auto at = line->find(prefix);
    ASSERT_NE(at, std::string::npos) << *line;
    metricsPort_ = std::stoi(line->substr(at + prefix.size()));
    EXPECT_TRUE(line->ends_with(":" + std::to_string(metricsPort_) + "/metrics")) << *line;
  }
  std::string withPort(const std::string& body) const {
    return "@listen " + std::to_string(port_) + "\n@metrics '127.0.0.1:0'\n" + body;
  }
  // Connects from `ip`, sends `bytes`, reads to the end; then waits for
  // the console line of that connection (it is counted by then), which
  // shows `shown` when a PROXY header names another client.
  std::string knock(const std::string& ip, const std::string& bytes = "",
                    const std::string& shown = "") {
    const int fd = ConnectFrom(ip, 0, port_);
    if (fd < 0) return "<refused>";
    if (!bytes.empty()) (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string got = ReadToEnd(fd);
    close(fd);
    const std::string peer =
        shown.empty() ? ip + ":" + std::to_string(ntohs(local.sin_port)) : shown;
    EXPECT_TRUE(
        server_->waitForLine([&](std::string_view l) { return l.ends_with(" " + peer); }, 10s))
        << peer << "\n"
        << server_->out();
    return got;
  }
  // Scrapes until every sample of `want` has its value, or 10 seconds have
  // passed: the last scrape. Each scrape's counters are at least the last's.
  std::map<std::string, double> scrapeUntil(const std::map<std::string, double>& want) {
    std::map<std::string, double> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto body = scrape(metricsPort_);
      EXPECT_TRUE(body.has_value());
      if (!body) return got;
      lastBody_ = *body;
      auto now = samples(*body);
      for (const auto& [name, value] : got) {
        if (name.find("_total") != std::string::npos) {
          EXPECT_GE(now[name], value) << name;
        }
      }
      got = std::move(now);
      bool all = true;
      for (const auto& [name, value] : want) {
        const auto it = got.find(name);
        all = all && it != got.end() && it->second == value;
      }
      if (all) return got;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (const auto& [name, value] : want) {
          const auto it = got.find(name);
          EXPECT_TRUE(it != got.end() && it->second == value)
              << name << " is " << (it == got.end() ? "missing" : std::to_string(it->second))
              << ", wanted " << value;
        }
        ADD_FAILURE() << "scraped:\n" << *body << "\nstandard error:\n" << server_->err();
        return got;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  void reload(const std::string& body, std::string_view says) {
    std::ofstream(script_->path(), std::ios::trunc) << body;
    ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
    ASSERT_TRUE(server_->waitForErrorLine(
        [&](std::string_view l) { return l.find(says) != std::string_view::npos; }, 10s))
        << server_->err();
  }

  int port_ = 0;
  int metricsPort_ = 0;
  std::string lastBody_;
  std::unique_ptr<TempFile> script_;
  std::unique_ptr<ServerProcess> server_;
};

const std::string kGate =
    "global blocked = '127.0.0.2, 127.0.0.9'\n"
    "listener Gate(conn) {\n"
    "  if conn.ip in blocked then drop end\n"
    "  if conn.ip == '127.0.0.3' then accept end\n"
    "}\n"
    "listener Bad(conn) { if conn.ip == '127.0.0.4' then x = conn.port + 'abc' end }\n";

// A known sequence of decisions and reloads, and the counts a scrape gives
// for it: by listener and outcome (default: none decided), the time each
// took, reloads that took and one that was refused, the policy's size; a
// listener kept by the reload goes on counting under its name.
TEST_F(Metrics, CountsWhatWasServed) {
  ASSERT_NO_FATAL_FAILURE(start(kGate));
  const struct {
    const char* ip;
    int times;
    bool accepted;
  } first[] = {
      {"127.0.0.2", 2, false},  // Gate drops
      {"127.0.0.3", 3, true},   // Gate accepts
      {"127.0.0.4", 1, false},  // Bad faults
      {"127.0.0.5", 4, true},   // nobody decides
  };
  for (const auto& row : first) {
    for (int i = 0; i < row.times; ++i) {
      EXPECT_EQ(knock(row.ip), row.accepted ? kBanner : "") << row.ip;
    }
  }
  auto got = scrapeUntil({
      {"qel_connections_accepted_total", 10},
      {"qel_connections_in_flight", 0},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"accepted\"}", 3},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"dropped\"}", 2},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"faulted\"}", 0},
      {"qel_decisions_total{listener=\"Bad\",outcome=\"accepted\"}", 0},
      {"qel_decisions_total{listener=\"Bad\",outcome=\"dropped\"}", 0},
      {"qel_decisions_total{listener=\"Bad\",outcome=\"faulted\"}", 1},
      {"qel_decisions_total{listener=\"default\",outcome=\"accepted\"}", 4},
      {"qel_decision_duration_seconds_count", 10},
      {"qel_decision_duration_seconds_bucket{le=\"+Inf\"}", 10},
      {"qel_reloads_total{result=\"succeeded\"}", 0},
      {"qel_reloads_total{result=\"failed\"}", 0},
      {"qel_policy_listeners", 2},
      {"qel_policy_set_entries{global=\"blocked\"}", 2},
      {"qel_proxy_refusals_total{reason=\"untrusted\"}", 0},
  });
  EXPECT_EQ(got.count("qel_decisions_total{listener=\"default\",outcome=\"dropped\"}"), 0u);
  EXPECT_EQ(got.count("qel_relayed_connections_in_flight"), 0u);
  EXPECT_GT(got["qel_decision_duration_seconds_sum"], 0);
  EXPECT_LT(got["qel_decision_duration_seconds_sum"], 10);
  expectPromtoolAccepts(lastBody_);

  // A good reload (Gate kept, Bad gone, a new listener, a changed address
  // that waits for a restart), then one that does not parse.
  reload(withPort("global blocked = '127.0.0.2'\n"
                  "global ports = '1-1023'\n"
                  "listener Low(conn) { if conn.port in ports then drop end }\n"
                  "listener Gate(conn) { if conn.ip in blocked then drop end }\n"
                  "listener Open(conn) { accept }\n") +
             "@metrics '127.0.0.1:1'\n",
         "Policy reloaded: 3 listeners");
  EXPECT_NE(server_->err().find("Policy reload: @metrics 127.0.0.1:1 needs a restart; metrics "
                                "are still served on 127.0.0.1:" +
                                std::to_string(metricsPort_)),
            std::string::npos)
      << server_->err();
  EXPECT_EQ(knock("127.0.0.2"), "");
  EXPECT_EQ(knock("127.0.0.5"), kBanner);
  reload("listener (", "Policy not reloaded");
  got = scrapeUntil({
      {"qel_connections_accepted_total", 12},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"dropped\"}", 3},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"accepted\"}", 3},
      {"qel_decisions_total{listener=\"Bad\",outcome=\"faulted\"}", 1},
      {"qel_decisions_total{listener=\"Open\",outcome=\"accepted\"}", 1},
      {"qel_decisions_total{listener=\"Low\",outcome=\"dropped\"}", 0},
      {"qel_decisions_total{listener=\"default\",outcome=\"accepted\"}", 4},
      {"qel_decision_duration_seconds_count", 12},
      {"qel_reloads_total{result=\"succeeded\"}", 1},
      {"qel_reloads_total{result=\"failed\"}", 1},
      {"qel_policy_listeners", 3},
      {"qel_policy_set_entries{global=\"blocked\"}", 1},
      {"qel_policy_set_entries{global=\"ports\"}", 1},
  });
  expectPromtoolAccepts(lastBody_);
}

// Relayed to an upstream: in flight while relayed, ended by how, the bytes
// each way, their durations, and failed connects by upstream and reason. A
// policy without @upstream has none of these families (CountsWhatWasServed).
TEST_F(Metrics, RelayedConnections) {
  // The upstream echoes what it reads, then closes.
  const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(up, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(up, 16), 0);
  getsockname(up, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([up] {
    for (int i = 0; i < 2; ++i) {
      const int c = accept(up, nullptr, nullptr);
      if (c < 0) return;
      const std::string got = ReadToEnd(c);
      (void)send(c, got.data(), got.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  const int dead = FreeLoopbackPort();
  const std::string live = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string gone = "127.0.0.1:" + std::to_string(dead);
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + gone + ", " + live + "'\nlistener Gate(conn) { accept }\n"));
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectFrom("127.0.0.1", 0, port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), "hello");
    close(fd);
  }
  echo.join();
  close(up);
  const auto got = scrapeUntil({
      {"qel_relayed_connections_in_flight", 0},
      {"qel_relayed_connections_total{end=\"closed\"}", 2},
      {"qel_relayed_connections_total{end=\"no-upstream\"}", 0},
      {"qel_relayed_bytes_total{direction=\"from_client\"}", 10},
      {"qel_relayed_bytes_total{direction=\"to_client\"}", 10},
      {"qel_relayed_connection_duration_seconds_count", 2},
      {"qel_upstream_connect_failures_total{upstream=\"" + gone + "\",reason=\"refused\"}", 1},
  });
  EXPECT_LT(got.at("qel_relayed_connection_duration_seconds_sum"), 10);
  expectPromtoolAccepts(lastBody_);
}

// Behind a balancer: each way a PROXY header is refused counted apart, and
// a connection waiting for its header in flight until it is refused.
TEST_F(Metrics, ProxyRefusalsByReason) {
  ASSERT_NO_FATAL_FAILURE(start("@proxy '127.0.0.1'\nlistener Gate(conn) { accept }\n",
                                {"QEL_TEST_PROXY_DEADLINE_MS=1500"}));
  EXPECT_EQ(knock("127.0.0.2", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n"), "");  // untrusted
  EXPECT_EQ(knock("127.0.0.1", "GET / HTTP/1.0\r\n\r\n"), "");                       // malformed
  EXPECT_EQ(knock("127.0.0.1", "PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n", "192.0.2.7:40000"),
            kBanner);
  // A header begun and never finished: in flight while it waits, then late.
  const int waiting = ConnectFrom("127.0.0.1", 0, port_);
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(send(waiting, "PROXY TCP4 ", 11, MSG_NOSIGNAL), 11);
  scrapeUntil({{"qel_connections_in_flight", 1}, {"qel_connections_accepted_total", 4}});
  EXPECT_EQ(ReadToEnd(waiting), "");
  close(waiting);
  // A header begun, then the peer goes.
  const int closing = ConnectFrom("127.0.0.1", 0, port_);
  ASSERT_GE(closing, 0);
  ASSERT_EQ(send(closing, "PROXY TCP4 ", 11, MSG_NOSIGNAL), 11);
  std::this_thread::sleep_for(100ms);  // accepted and waiting before the close
  close(closing);
  scrapeUntil({
      {"qel_connections_accepted_total", 5},
      {"qel_connections_in_flight", 0},
      {"qel_proxy_refusals_total{reason=\"untrusted\"}", 1},
      {"qel_proxy_refusals_total{reason=\"malformed\"}", 1},
      {"qel_proxy_refusals_total{reason=\"late\"}", 1},
      {"qel_proxy_refusals_total{reason=\"closed\"}", 1},
      {"qel_proxy_refusals_total{reason=\"failed\"}", 0},
      {"qel_decisions_total{listener=\"Gate\",outcome=\"accepted\"}", 1},
      {"qel_decision_duration_seconds_count", 1},
  });
  expectPromtoolAccepts(lastBody_);
}

// The TCP ports a process listens on (IPv4 and IPv6), from /proc.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode)) {
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// Without @metrics the process listens on its port alone and says nothing
// of metrics; with it, on the metrics port too.
TEST_F(Metrics, NothingServedWithoutTheDirective) {
  const int port = FreeLoopbackPort();
  TempFile script("@listen " + std::to_string(port) + "\nlistener A(conn) { accept }\n");
  {
    ServerProcess server({QEL_BINARY, "run", script.path()});
    ASSERT_TRUE(server.waitForLine(isListening, 10s)) << server.err();
    EXPECT_EQ(listeningPorts(server.pid()), std::set<int>{port});
    EXPECT_EQ(server.errBesidesFindings(), "");
  }
  ASSERT_NO_FATAL_FAILURE(start("listener A(conn) { accept }\n"));
  EXPECT_EQ(listeningPorts(server_->pid()), (std::set<int>{port_, metricsPort_}));
}

// A port that is taken, an address that is not this machine's, a value
// that is not an address and port: standard error says why, the status is
// 1, and the server never listens (standard output stays empty).
TEST_F(Metrics, StartFailsClearly) {
  // A port this test holds.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // civetweb, which serves the metrics, may be built without IPv6.
  constexpr unsigned kIpv6 = 8;
  const bool ipv6 = mg_check_feature(kIpv6) != 0;
  const std::string free = std::to_string(FreeLoopbackPort());

  const struct {
    std::string value;
    std::string err;  // the whole of standard error; empty: it serves
  } rows[] = {
      {"'" + taken + "'", "Metrics Error: cannot serve on " + taken + ": Address already in use\n"},
      {"'192.0.2.1:9109'",
       "Metrics Error: cannot serve on 192.0.2.1:9109: Cannot assign requested address\n"},
      {"'localhost:9109'",
       "Directive Error in @metrics: 'localhost' is not an IP address (a host name is not looked "
       "up)\n"},
      {"'127.0.0.1'",
       "Directive Error in @metrics: '127.0.0.1' is not ADDRESS:PORT (such as 127.0.0.1:9109 or "
       "[::1]:9109)\n"},
      {"'[::1]:" + free + "'",
       ipv6 ? ""
            : "Metrics Error: cannot serve on [::1]:" + free +
                  ": the HTTP server qel is "
                  "built with (civetweb) has no IPv6 support; give an IPv4 address, such as "
                  "127.0.0.1:" +
                  free + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    TempFile script("@listen " + std::to_string(FreeLoopbackPort()) + "\n@metrics " + row.value +
                    "\nlistener A(conn) { accept }\n");
    if (row.err.empty()) {
      ServerProcess server({QEL_BINARY, "run", script.path()});
      EXPECT_TRUE(server.waitForLine(isListening, 10s)) << server.err();
      continue;
    }
    const ProcessResult r = runQel({"run", script.path()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  close(held);
}

}  // namespace
}  // namespace qel::testing
