// Serving behind load balancers, end to end on loopback: PROXY protocol
// headers from the balancers @proxy trusts (well-formed, hostile and slow),
// several processes on one port with @reuseport, and HAProxy itself in front
// of two of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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

// ---- Headers -----------------------------------------------------------------

std::string v1(const std::string& source, int sourcePort) {
  const bool six = source.find(':') != std::string::npos;
  return std::string("PROXY ") + (six ? "TCP6 " : "TCP4 ") + source +
         (six ? " ::1 " : " 127.0.0.1 ") + std::to_string(sourcePort) + " 80\r\n";
}

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string bigEndian16(int v) {
  return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

// A version 2 header: `command` 0x20 LOCAL or 0x21 PROXY, `family` its
// address byte, then `body` as the address block.
std::string v2Raw(int command, int family, const std::string& body) {
  return kV2Signature + static_cast<char>(command) + static_cast<char>(family) +
         bigEndian16(static_cast<int>(body.size())) + body;
}

std::string addressBytes(const std::string& ip) {
  const bool six = ip.find(':') != std::string::npos;
  unsigned char buf[16];
  inet_pton(six ? AF_INET6 : AF_INET, ip.c_str(), buf);
  return std::string(reinterpret_cast<char*>(buf), six ? 16 : 4);
}

std::string v2(const std::string& source, int sourcePort) {
  const bool six = source.find(':') != std::string::npos;
  const std::string body = addressBytes(source) + addressBytes(six ? "::1" : "127.0.0.1") +
                           bigEndian16(sourcePort) + bigEndian16(80);
  return v2Raw(0x21, six ? 0x21 : 0x11, body);
}

// The local port of a connected socket.
int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

// Sends `bytes`, all at once or one byte per write with a pause between.
bool sendAll(int fd, const std::string& bytes, bool oneByteAtATime) {
  if (!oneByteAtATime) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
  for (char c : bytes) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t countLines(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A server with `policy` on a free port; `environment` added to its own.
struct Served {
  int port = 0;
  std::unique_ptr<TempFile> script;
  std::unique_ptr<ServerProcess> server;
};

Served serve(const std::string& policy, std::vector<std::string> environment = {}, int port = 0) {
  Served s;
  s.port = port ? port : FreeLoopbackPort();
  s.script = std::make_unique<TempFile>("@listen " + std::to_string(s.port) + "\n" + policy);
  s.server = std::make_unique<ServerProcess>(
      std::vector<std::string>{QEL_BINARY, "run", s.script->path()},
      ServerProcess::Options{.environment = std::move(environment)});
  return s;
}

// ---- Headers end to end ------------------------------------------------------

// Accepts the clients of 127.0.5.0/24 and the balancer itself (what a
// connection judged on its real peer shows), drops the rest: a refusal shows
// as a drop of 127.0.0.1 that the listeners would have accepted.
const std::string kGate =
    "listener Gate(conn) {\n"
    "  if conn.ip in '127.0.5.0/24, 127.0.0.1' then accept else drop end\n"
    "}\n";

struct HeaderCase {
  const char* name = "";
  std::string bytes = {};  // sent first
  bool oneByteAtATime = false;
  enum class Then {
    Wait,
    Close
  } then = Then::Wait;        // after sending: wait for the answer, or
                              // close our sending side first
  std::string received = {};  // what the client reads
  std::string peer = {};      // the console line's peer; "" for the client's own 127.0.0.1:PORT
  bool accepted = false;
  std::string refused = {};  // what standard error says, after "refused: "; "" for nothing
  std::string source = "127.0.0.1";
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeaderCase> headerCases() {
  using Then = HeaderCase::Then;
  return {
      {.name = "V1",
       .bytes = v1("127.0.5.7", 40001),
       .received = kBanner,
       .peer = "127.0.5.7:40001",
       .accepted = true},
      {.name = "V1JudgedByTheClient", .bytes = v1("127.0.6.7", 40002), .peer = "127.0.6.7:40002"},
      {.name = "V2",
       .bytes = v2("127.0.5.8", 40003),
       .received = kBanner,
       .peer = "127.0.5.8:40003",
       .accepted = true},
      {.name = "V2Ipv6", .bytes = v2("2001:db8::7", 40004), .peer = "[2001:db8::7]:40004"},
      // A mapped address is the IPv4 client it stands for, as on the socket.
      {.name = "V2MappedIpv4",
       .bytes = v2("::ffff:127.0.5.9", 40005),
       .received = kBanner,
       .peer = "127.0.5.9:40005",
       .accepted = true},
      // Headers that name no client: the balancer's own connection.
      {.name = "V2Local", .bytes = v2Raw(0x20, 0x00, ""), .received = kBanner, .accepted = true},
      {.name = "V1Unknown", .bytes = "PROXY UNKNOWN\r\n", .received = kBanner, .accepted = true},
      {.name = "V1OneByteAtATime",
       .bytes = v1("127.0.5.10", 40006),
       .oneByteAtATime = true,
       .received = kBanner,
       .peer = "127.0.5.10:40006",
       .accepted = true},
      {.name = "V2OneByteAtATime",
       .bytes = v2("127.0.5.11", 40007),
       .oneByteAtATime = true,
       .received = kBanner,
       .peer = "127.0.5.11:40007",
       .accepted = true},
      // The client's bytes after the header are never read as header.
      {.name = "V1ThenPayload",
       .bytes = v1("127.0.5.12", 40008) + "PROXY TCP4 127.0.6.1 127.0.0.1 1 2\r\n",
       .received = kBanner,
       .peer = "127.0.5.12:40008",
       .accepted = true},
      {.name = "V2ThenPayload",
       .bytes = v2("127.0.5.13", 40009) + "GET / HTTP/1.0\r\n\r\n",
       .received = kBanner,
       .peer = "127.0.5.13:40009",
       .accepted = true},
      // Hostile or broken: dropped as the real peer, unjudged, and said why.
      {.name = "NotAHeader",
       .bytes = "GET / HTTP/1.0\r\n\r\n",
       .refused = "not a PROXY protocol header"},
      {.name = "WrongV2Signature",
       .bytes = std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\0\x0c", 16),
       .refused = "not a PROXY protocol header"},
      {.name = "V2UnknownFamily",
       .bytes = v2Raw(0x21, 0x41, std::string(12, '\0')),
       .refused = "PROXY v2 header has unknown address family and protocol 0x41"},
      {.name = "Oversized",
       .bytes = v2Raw(0x21, 0x11, std::string(4200, 'x')),
       .refused = "PROXY v2 header of 4216 bytes is over the 4096-byte limit"},
      {.name = "BadAddressText",
       .bytes = "PROXY TCP4 127.0.5.300 127.0.0.1 1 2\r\n",
       .refused = "PROXY v1 source address '127.0.5.300' is not an IPv4 address"},
      {.name = "TruncatedThenSilent",
       .bytes = "PROXY TCP4 127.0.5.7 ",
       .refused = "no complete header within 400 ms"},
      {.name = "TruncatedThenClosed",
       .bytes = "PROXY TCP4 127.0.5.7 ",
       .then = Then::Close,
       .refused = "the peer closed the connection before a complete header"},
      // Not a balancer @proxy names: a valid header changes nothing.
      {.name = "Untrusted",
       .bytes = v1("127.0.5.7", 40010),
       .refused = "the peer is not a balancer named by @proxy",
       .source = "127.0.0.2"},
  };
}

// One server for the cases run in one process: together they refuse fewer
// peers than the ten a second whose refusals are logged.
class Headers : public ::testing::TestWithParam<HeaderCase> {
 protected:
  static void SetUpTestSuite() {
    served_ = new Served(serve("@proxy '127.0.0.1'\n" + kGate, {"QEL_TEST_PROXY_DEADLINE_MS=400"}));
    ASSERT_TRUE(served_->server->waitForLine(isListening, 10s)) << served_->server->err();
  }
  static void TearDownTestSuite() {
    kill(served_->server->pid(), SIGTERM);
    EXPECT_EQ(served_->server->waitForExit(10s), std::optional<int>(0));
    delete served_;
    served_ = nullptr;
  }
  static Served* served_;
};
Served* Headers::served_ = nullptr;

TEST_P(Headers, JudgeTheClientOrDropThePeer) {
  const HeaderCase& c = GetParam();
  ServerProcess& server = *served_->server;
  const int fd = ConnectFrom(c.source, 0, served_->port);
  ASSERT_GE(fd, 0);
  const std::string self = c.source + ":" + std::to_string(localPort(fd));
  ASSERT_TRUE(sendAll(fd, c.bytes, c.oneByteAtATime));
  if (c.then == HeaderCase::Then::Close) shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd, 10s), c.received);
  CloseWithReset(fd);
  const std::string line = std::string(c.accepted ? "[ACCEPT]" : "[DROP]") + " Connection from " +
                           (c.peer.empty() ? self : c.peer);
  EXPECT_TRUE(server.waitForLine([&](std::string_view l) { return l == line; }, 10s))
      << "no line " << line << " in\n"
      << server.out();
  if (!c.refused.empty()) {
    const std::string said = "PROXY header from " + self + " refused: " + c.refused;
    EXPECT_TRUE(server.waitForErrorLine([&](std::string_view l) { return l.ends_with(said); }, 10s))
        << "no line ending " << said << " in\n"
        << server.err();
  } else {
    EXPECT_EQ(server.err().find("PROXY header from " + self), std::string::npos) << server.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Proxy, Headers, ::testing::ValuesIn(headerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Peers that begin a header and send no more hold no serving thread: a
// client behind the balancer is served meanwhile. A stop gives each of them
// its line: a header completed during the drain is judged, the rest are
// dropped. (A peer that sends nothing at all stays in the kernel, which
// hands a connection to a server with @proxy once its first bytes arrive.)
TEST(ProxyWaiting, SilentPeersHoldNothingAndAStopLeavesNoneWithoutALine) {
  RaiseOpenFileLimit();
  // A deadline far beyond the test: only the stop ends the waiting.
  Served s = serve("@proxy '127.0.0.1'\n" + kGate, {"QEL_TEST_PROXY_DEADLINE_MS=600000"});
  ASSERT_TRUE(s.server->waitForLine(isListening, 10s)) << s.server->err();
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, i % 2 ? "P" : "\r", false));
    silent.push_back(fd);
  }
  const int trickle = ConnectLoopback(s.port);
  ASSERT_GE(trickle, 0);
  const std::string header = v1("127.0.5.20", 41000);
  ASSERT_TRUE(sendAll(trickle, header.substr(0, 10), true));
  for (int round = 0; round < 3; ++round) {
    const int fd = ConnectLoopback(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, v2("127.0.5.21", 41001 + round), false));
    EXPECT_EQ(ReadToEnd(fd, 20s), kBanner) << "round " << round;
    close(fd);
  }
  ASSERT_EQ(kill(s.server->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);  // into the drain
  ASSERT_TRUE(sendAll(trickle, header.substr(10), false));
  EXPECT_EQ(ReadToEnd(trickle, 10s), kBanner);
  close(trickle);
  EXPECT_EQ(s.server->waitForExit(20s), std::optional<int>(0)) << s.server->err();
  for (int fd : silent) {
    EXPECT_EQ(ReadToEnd(fd, 1s), "");
    close(fd);
  }
  const std::string out = s.server->out();
  EXPECT_EQ(countLines(out, "[DROP] Connection from 127.0.0.1:"), 200u) << out;
  EXPECT_EQ(countLines(out, "[ACCEPT] Connection from 127.0.5.2"), 4u) << out;
  EXPECT_EQ(countLines(out, "[ACCEPT] Connection from 127.0.5.20:41000"), 1u) << out;
  // The refusals are logged at most ten a second.
  const std::string err = s.server->err();
  EXPECT_GE(countLines(err, "refused: the server stopped before the header was complete"), 1u)
      << err;
  EXPECT_LE(countLines(err, "PROXY header from "), 10u) << err;
}

// A policy whose @proxy or @reuseport cannot be served does not start, and
// a reload of one leaves the running policy in force.
TEST(ProxyDirectives, MalformedValuesStopStartAndReload) {
  const struct {
    const char* name;
    const char* directive;
    const char* says;
  } cases[] = {
      {"ProxyMalformed", "@proxy '127.0.0.1, 10.0.0.0/33'",
       "Set Error in @proxy: malformed set: offset 11: '10.0.0.0/33' is not an address or prefix: "
       "the length is above 32"},
      {"ProxyPorts", "@proxy '80'",
       "Set Error in @proxy: names ports, not addresses: it takes the balancers' addresses and "
       "prefixes"},
      {"ReusePort", "@reuseport yes", "Directive Error in @reuseport: 'yes' is not on or off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served bad = serve(std::string(c.directive) + "\nlistener A(conn) { accept }\n");
    EXPECT_EQ(bad.server->waitForExit(10s), std::optional<int>(1));
    EXPECT_EQ(bad.server->err(), std::string(c.says) + "\n");
    EXPECT_EQ(bad.server->out(), "");
  }
  // At a reload: refused, and the running policy (no @proxy) stays.
  Served s = serve("listener A(conn) { accept }\n");
  ASSERT_TRUE(s.server->waitForLine(isListening, 10s)) << s.server->err();
  std::ofstream(s.script->path(), std::ios::trunc)
      << "@listen " << s.port << "\n@proxy 'nonsense'\nlistener A(conn) { accept }\n";
  kill(s.server->pid(), SIGHUP);
  EXPECT_TRUE(s.server->waitForErrorLine(
      [](std::string_view l) {
        return l.ends_with("Policy not reloaded: the running policy stays in force");
      },
      10s))
      << s.server->err();
  EXPECT_NE(s.server->err().find("Set Error in @proxy: malformed set: offset 0: 'nonsense'"),
            std::string::npos)
      << s.server->err();
  const int fd = ConnectLoopback(s.port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadToEnd(fd), kBanner);  // no header needed: the old policy serves
  close(fd);
}

// A reload that adds @proxy applies to connections accepted afterwards.
TEST(ProxyDirectives, ReloadAddsTheBalancers) {
  Served s = serve(kGate);
  ASSERT_TRUE(s.server->waitForLine(isListening, 10s)) << s.server->err();
  auto knock = [&](const std::string& bytes) {
    const int fd = ConnectLoopback(s.port);
    if (fd < 0) return std::string("<refused>");
    sendAll(fd, bytes, false);
    std::string got = ReadToEnd(fd);
    close(fd);
    return got;
  };
  EXPECT_EQ(knock(""), kBanner);  // 127.0.0.1 itself
  std::ofstream(s.script->path(), std::ios::trunc)
      << "@listen " << s.port << "\n@proxy '127.0.0.1'\n"
      << kGate;
  kill(s.server->pid(), SIGHUP);
  ASSERT_TRUE(s.server->waitForErrorLine(
      [](std::string_view l) { return l.ends_with("Policy reloaded: 1 listener"); }, 10s));
  EXPECT_EQ(knock(v1("127.0.6.1", 42000)), "");
  EXPECT_EQ(knock(v1("127.0.5.1", 42001)), kBanner);
  EXPECT_TRUE(s.server->waitForLine(
      [](std::string_view l) { return l == "[ACCEPT] Connection from 127.0.5.1:42001"; }, 10s))
      << s.server->out();
}

// ---- Several processes on one port -------------------------------------------

// The kernel setting that moves a stopping process's queued connections to
// another on the port, restored when the test ends.
class MigrateRequests {
 public:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_migrate_req";
  MigrateRequests() {
    std::ifstream in(kPath);
    in >> old_;
  }
  ~MigrateRequests() {
    if (changed_) std::ofstream(kPath) << old_ << "\n";
  }
  const std::string& old() const { return old_; }
  bool Set(const std::string& value) {
    if (geteuid() != 0 || old_.empty()) return false;
    std::ofstream out(kPath);
    out << value << "\n";
    out.flush();
    changed_ = changed_ || out.good();
    std::ifstream check(kPath);
    std::string now;
    check >> now;
    return now == value;
  }

 private:
  std::string old_;
  bool changed_ = false;
};

TEST(ReusePort, OnlyWhenOnDoesASecondProcessShareThePort) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    const std::string policy =
        std::string(on ? "@reuseport on\n" : "") + "listener A(conn) { accept }\n";
    Served first = serve(policy);
    ASSERT_TRUE(first.server->waitForLine(isListening, 10s)) << first.server->err();
    Served second = serve(policy, {}, first.port);
    if (on) {
      EXPECT_TRUE(second.server->waitForLine(isListening, 10s)) << second.server->err();
    } else {
      EXPECT_EQ(second.server->waitForExit(10s), std::optional<int>(1));
      EXPECT_EQ(second.server->out(), "Backend Error: listen tcp :" + std::to_string(first.port) +
                                          ": Address already in use\n");
    }
  }
}

// Two processes serve one port while clients connect in a loop; one is
// stopped. Every connection is answered, none reset: what the stopping
// process had accepted it serves, what was still queued the kernel hands to
// the other. The warning about the kernel setting comes exactly when the
// setting is off.
TEST(ReusePort, StoppingOneOfTwoResetsNoConnection) {
  MigrateRequests migrate;
  if (migrate.old().empty()) GTEST_SKIP() << "net.ipv4.tcp_migrate_req missing (Linux < 5.14)";
  const std::string policy = "@reuseport on\nlistener A(conn) { accept }\n";
  if (migrate.old() == "0") {
    Served warned = serve(policy);
    ASSERT_TRUE(warned.server->waitForLine(isListening, 10s));
    EXPECT_TRUE(warned.server->waitForErrorLine(
        [](std::string_view l) {
          return l.find("Warning: @reuseport is on but net.ipv4.tcp_migrate_req is 0") !=
                 std::string_view::npos;
        },
        10s))
        << warned.server->err();
  }
  if (!migrate.Set("1")) {
    GTEST_SKIP() << "net.ipv4.tcp_migrate_req is " << migrate.old()
                 << " and only root may set it to 1 for this test";
  }
  Served a = serve(policy);
  ASSERT_TRUE(a.server->waitForLine(isListening, 10s)) << a.server->err();
  Served b = serve(policy, {}, a.port);
  ASSERT_TRUE(b.server->waitForLine(isListening, 10s)) << b.server->err();
  EXPECT_EQ(b.server->err().find("tcp_migrate_req"), std::string::npos) << b.server->err();

  std::atomic<bool> stop{false};
  std::atomic<int> banners{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        const int fd = ConnectLoopback(a.port, 5s);
        if (fd < 0) {
          ++failed;
          continue;
        }
        (ReadToEnd(fd, 5s) == kBanner ? banners : failed)++;
        CloseWithReset(fd);
      }
    });
  }
  for (int i = 0; i < 1000 && banners.load() < 500; ++i) std::this_thread::sleep_for(5ms);
  kill(a.server->pid(), SIGTERM);
  EXPECT_EQ(a.server->waitForExit(20s), std::optional<int>(0));
  const int atStop = banners.load();
  for (int i = 0; i < 1000 && banners.load() < atStop + 500; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(banners.load(), atStop);
  // Every connection is served exactly once, by one process or the other.
  kill(b.server->pid(), SIGTERM);
  EXPECT_EQ(b.server->waitForExit(20s), std::optional<int>(0));
  const std::size_t lines =
      countLines(a.server->out(), "[ACCEPT] ") + countLines(b.server->out(), "[ACCEPT] ");
  EXPECT_EQ(lines, static_cast<std::size_t>(banners.load()));
}

// ---- HAProxy in front ----------------------------------------------------------

// What HAProxy's stats socket answers to `command`, or "".
std::string askHaproxy(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socketPath.size() >= sizeof addr.sun_path) return "";
  std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  const std::string line = command + "\n";
  (void)!write(fd, line.data(), line.size());
  std::string answer = ReadToEnd(fd, 5s);
  close(fd);
  return answer;
}

// The `check_status` column of the `show stat` line of backend `backend`'s
// server `server` ("L4OK" once a health check has passed).
std::string checkStatus(const std::string& stat, const std::string& backend,
                        const std::string& server) {
  std::stringstream lines(stat);
  std::string header;
  std::getline(lines, header);
  if (!header.starts_with("# ")) return "";
  std::vector<std::string> names;
  {
    std::stringstream cols(header.substr(header.find_first_not_of("# ")));
    for (std::string c; std::getline(cols, c, ',');) names.push_back(c);
  }
  const auto column = std::find(names.begin(), names.end(), "check_status") - names.begin();
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::stringstream cols(line);
    for (std::string c; std::getline(cols, c, ',');) cells.push_back(c);
    if (cells.size() > static_cast<std::size_t>(column) && cells[0] == backend &&
        cells[1] == server) {
      return cells[static_cast<std::size_t>(column)];
    }
  }
  return "";
}

// HAProxy relays clients to two qel processes that share one port, one
// frontend per PROXY version: each client is judged by its own address and
// served exactly once, and HAProxy's health checks (headers of their own)
// pass.
TEST(Haproxy, RelaysClientsJudgedByTheirOwnAddress) {
  const std::string haproxy = findProgram("haproxy");
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
  const std::string policy =
      "@reuseport on\n@proxy '127.0.0.1'\n"
      "listener Gate(conn) { if conn.ip in '127.0.5.0/24' then accept else drop end }\n";
  Served a = serve(policy);
  ASSERT_TRUE(a.server->waitForLine(isListening, 10s)) << a.server->err();
  Served b = serve(policy, {}, a.port);
  ASSERT_TRUE(b.server->waitForLine(isListening, 10s)) << b.server->err();

  const std::string folder = a.script->path().substr(0, a.script->path().rfind('/'));
  const std::string stats = folder + "/haproxy.sock";
  const std::map<std::string, int> frontends = {{"v1", FreeLoopbackPort()},
                                                {"v2", FreeLoopbackPort()}};
  const std::string sendProxy[] = {"send-proxy", "send-proxy-v2"};
  {
    std::ofstream cfg(folder + "/haproxy.cfg");
    cfg << "global\n  stats socket " << stats << " mode 600 level admin\n"
        << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 10s\n"
        << "  timeout server 10s\n";
    int i = 0;
    for (const auto& [name, port] : frontends) {
      cfg << "frontend in_" << name << "\n  bind 127.0.0.1:" << port << "\n  default_backend qel_"
          << name << "\n"
          << "backend qel_" << name << "\n  server qel 127.0.0.1:" << a.port << " "
          << sendProxy[i++] << " check check-send-proxy inter 200ms\n";
    }
  }
  ServerProcess proxy({haproxy, "-db", "-f", folder + "/haproxy.cfg"});
  // Up once both health checks have passed.
  std::string stat;
  for (int i = 0; i < 200; ++i) {
    stat = askHaproxy(stats, "show stat");
    if (checkStatus(stat, "qel_v1", "qel") == "L4OK" &&
        checkStatus(stat, "qel_v2", "qel") == "L4OK") {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(checkStatus(stat, "qel_v1", "qel"), "L4OK") << stat << proxy.err();
  ASSERT_EQ(checkStatus(stat, "qel_v2", "qel"), "L4OK") << stat << proxy.err();

  // Clients from 127.0.5.N (accepted) and 127.0.6.N (dropped), through both.
  std::map<std::string, bool> clients;  // "ip:port" -> accepted
  for (const auto& [name, port] : frontends) {
    for (int n = 1; n <= 10; ++n) {
      const bool accept = n % 2 == 0;
      const std::string source = std::string(accept ? "127.0.5." : "127.0.6.") + std::to_string(n);
      const int fd = ConnectFrom(source, 0, port);
      ASSERT_GE(fd, 0) << name << " " << source;
      const std::string client = source + ":" + std::to_string(localPort(fd));
      EXPECT_EQ(ReadToEnd(fd, 10s), accept ? kBanner : "") << name << " " << client;
      close(fd);
      clients[client] = accept;
    }
  }
  // Each client's line, once, in one process's output or the other's.
  auto served = [&](const std::string& client, bool accept) {
    const std::string line =
        std::string(accept ? "[ACCEPT]" : "[DROP]") + " Connection from " + client + "\n";
    return countLines(a.server->out(), line) + countLines(b.server->out(), line);
  };
  for (int i = 0; i < 200; ++i) {
    bool all = true;
    for (const auto& [client, accept] : clients) all = all && served(client, accept) > 0;
    if (all) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& [client, accept] : clients) {
    EXPECT_EQ(served(client, accept), 1u) << client << "\n" << a.server->out() << b.server->out();
    EXPECT_EQ(served(client, !accept), 0u) << client;
  }
  // The health checks are the balancer's own connections, judged as its.
  EXPECT_GT(countLines(a.server->out() + b.server->out(), "[DROP] Connection from 127.0.0.1:"), 0u);
  EXPECT_EQ(a.server->err().find("refused"), std::string::npos) << a.server->err();
  EXPECT_EQ(b.server->err().find("refused"), std::string::npos) << b.server->err();
}

}  // namespace
}  // namespace qel::testing
