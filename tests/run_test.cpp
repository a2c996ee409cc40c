// `qel run` end to end: the built binary serves a loopback port and the test
// connects as its clients, over IPv4 and IPv6. Checks the bytes each peer
// receives, the console lines (matched against each client's own address and
// port), the start-up failures, and a burst of concurrent connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/backend.hpp"
#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "QE Accepted Connection\n";
constexpr auto kWait = 10s;  // upper bound for anything the server should do at once

// ---------------------------------------------------------------------------
// Loopback clients

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// How the server shows a client of `family` with local port `port`.
std::string peerText(int family, int port) {
  return (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

// A connected loopback socket (with send and receive time limits) and its
// local port; no socket when the connection failed.
struct Connection {
  Socket socket;
  int localPort = 0;
};

std::optional<Connection> connectTo(int family, int port) {
  Connection c{Socket(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (c.socket.fd() < 0) return std::nullopt;
  const timeval limit{5, 0};
  setsockopt(c.socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
  setsockopt(c.socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (ConnectOrWait(c.socket.fd(), &addr, len, 5s) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  getsockname(c.socket.fd(), reinterpret_cast<sockaddr*>(&local), &localLen);
  c.localPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return c;
}

// What a client got from the server.
struct Reply {
  bool connected = false;
  int connectError = 0;  // errno, when not connected
  int localPort = 0;
  std::string received;
  bool eof = false;       // the server closed in order
  bool reset = false;     // the connection was reset
  bool timedOut = false;  // neither within the time limit
  unsigned segments = 0;  // TCP segments the client received, the SYN-ACK among them
};

std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << "connected=" << r.connected << " port=" << r.localPort << " received=\""
            << r.received << "\" eof=" << r.eof << " reset=" << r.reset
            << " timedOut=" << r.timedOut << " segments=" << r.segments;
}

// Reads until the server closes the connection, or `timeout`.
void readToEnd(int fd, Reply& r, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      return;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.received.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      r.eof = true;
      return;
    } else if (errno == ECONNRESET) {
      r.reset = true;
      return;
    } else if (errno != EINTR && errno != EAGAIN) {
      r.timedOut = true;
      return;
    }
  }
}

// Connects from loopback, sends `first` if it is not empty, then reads until
// the server closes.
Reply talk(int family, int port, const std::string& first = "",
           std::chrono::milliseconds timeout = 5s) {
  Reply r;
  auto c = connectTo(family, port);
  if (!c) {
    r.connectError = errno;
    return r;
  }
  r.connected = true;
  r.localPort = c->localPort;
  std::size_t sent = 0;
  while (sent < first.size()) {
    const ssize_t n = send(c->socket.fd(), first.data() + sent, first.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may already have closed; what it sent is still read below
    sent += static_cast<std::size_t>(n);
  }
  readToEnd(c->socket.fd(), r, timeout);
  tcp_info info{};
  socklen_t infoLen = sizeof info;
  if (getsockopt(c->socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0) {
    r.segments = info.tcpi_segs_in;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The server

class RunTest : public ::testing::Test {
 protected:
  // Starts `qel run` on `script` and waits for its listening line.
  void start(const std::string& script, const std::string& type = "all",
             const std::vector<std::string>& environment = {}) {
    startOnly(script, environment);
    const std::string expected =
        "QE Backend listening on :" + std::to_string(port_) + " (type: " + type + ")";
    const auto line =
        server_->waitForLine([](std::string_view l) { return l.starts_with("QE Backend"); }, kWait);
    ASSERT_TRUE(line.has_value()) << "no listening line; output: " << server_->out()
                                  << server_->err();
    ASSERT_EQ(*line, expected);
    ASSERT_EQ(server_->lines().front(), expected)
        << "something was printed before the listening line";
  }

  // Starts `qel run` on `script` without waiting for anything.
  void startOnly(const std::string& script, const std::vector<std::string>& environment = {}) {
    file_ = std::make_unique<TempFile>(script);
    server_ =
        std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", file_->path()},
                                        ServerProcess::Options{.environment = environment});
  }

  // `@listen` with a fresh free port, then `body`.
  std::string withPort(const std::string& body, const std::string& head = "") {
    port_ = FreeLoopbackPort();
    EXPECT_GT(port_, 0);
    return head + "@listen " + std::to_string(port_) + "\n" + body;
  }

  // Stops the server as an operator would (SIGTERM); once it has exited,
  // everything it wrote has been collected.
  void stop() {
    ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
    ASSERT_EQ(server_->waitForExit(kWait), std::optional<int>(0)) << server_->err();
  }

  bool sawLine(const std::string& line) {
    return server_->waitForLine([&](std::string_view l) { return l == line; }, kWait).has_value();
  }

  // Checks what `r` received for the outcome, and the console line for it.
  void expectOutcome(const Reply& r, int family, bool accepted) {
    ASSERT_TRUE(r.connected) << "cannot connect: " << std::strerror(r.connectError);
    if (accepted) {
      EXPECT_EQ(r.received, kBanner) << r;
      EXPECT_TRUE(r.eof) << r;
    } else {
      EXPECT_EQ(r.received, "") << r;
      EXPECT_TRUE(r.eof) << r;
    }
    const std::string line = std::string(accepted ? "[ACCEPT]" : "[DROP]") + " Connection from " +
                             peerText(family, r.localPort);
    EXPECT_TRUE(sawLine(line)) << "missing console line: " << line << "\nconsole:\n"
                               << server_->out();
  }

  void TearDown() override {
    if (server_) {
      const std::string err = server_->err();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
  }

  int port_ = 0;
  std::unique_ptr<TempFile> file_;
  std::unique_ptr<ServerProcess> server_;  // killed and reaped first
};

// ---------------------------------------------------------------------------
// Scripts and what an IPv4 and an IPv6 peer get from them

struct RunCase {
  const char* name;
  const char* head;  // before the `@listen` directive
  const char* body;  // after it
  const char* type;  // the type label in the listening line
  bool ipv4Accepted;
  bool ipv6Accepted;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class Scripts : public RunTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Scripts, ServeBothFamilies) {
  const RunCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(withPort(c.body, c.head), c.type));
  const Reply v4 = talk(AF_INET, port_);
  expectOutcome(v4, AF_INET, c.ipv4Accepted);
  const Reply v6 = talk(AF_INET6, port_);
  expectOutcome(v6, AF_INET6, c.ipv6Accepted);
  // The handshake's SYN-ACK, then one segment: the banner, if any, and the end.
  EXPECT_EQ(v4.segments, 2u) << v4;
  EXPECT_EQ(v6.segments, 2u) << v6;
  // One line per connection, after the listening line.
  EXPECT_EQ(server_->lines().size(), 3u) << server_->out();
}

const RunCase kRunCases[] = {
    {"NoListenersAcceptsAll", "", "", "all", true, true},
    {"DropOnly", "", "listener Gate(c) { drop }", "all", false, false},
    {"FirstDeciderWins", "", "listener A(c) { accept }\nlistener B(c) { drop }", "all", true, true},
    {"UndecidedThenDrop", "", "listener A(c) { x = 1 }\nlistener B(c) { drop }", "all", false,
     false},
    {"FaultingListenerDrops", "",
     "listener A(c) { if conn.ip then accept end }\nlistener B(c) { accept }", "all", false, false},
    {"AcceptThenDropDrops", "", "listener A(c) { accept drop }", "all", false, false},
    {"Ipv4AddressAsText", "",
     "listener A(c) { if conn.ip == '127.0.0.1' then accept else drop end }", "all", true, false},
    {"Ipv6AddressWithoutBrackets", "",
     "listener A(c) { if conn.ip == '::1' then accept else drop end }", "all", false, true},
    {"PortIsPeersNumber", "", "listener A(c) { if conn.port > 1023 then accept else drop end }",
     "all", true, true},
    {"QuotedTypeKeepsQuotes", "@type \"edge\"\n",
     "listener A(c) { if conn.protocol == '\"edge\"' then accept else drop end }", "\"edge\"", true,
     true},
    {"LastDirectivesWin", "@listen '1'\n@type first\n", "@type second\n", "second", true, true},
    {"OtherDirectivesIgnored", "", "@lisen 1\n@Type x\n@port 2\n", "all", true, true},
    {"GlobalBound", "",
     "global allowed = '127.0.0.1'\nlistener A(c) { if conn.ip == allowed then accept else drop "
     "end }",
     "all", true, false},
    {"GlobalsEvaluatedAlone", "",
     "global a = '127.0.0.1'\nglobal b = a\n"
     "listener A(c) { if b == a then drop end }\n"
     "listener B(c) { if b == nothing then accept else drop end }",
     "all", true, true},
    {"LaterGlobalReplaces", "",
     "global a = '::1'\nglobal a = '127.0.0.1'\nlistener A(c) { if conn.ip == a then accept else "
     "drop end }",
     "all", true, false},
    {"UncompilableGlobalUnbound", "",
     "global bad = 1 - 2\nlistener A(c) { if bad == nothing then accept else drop end }", "all",
     true, true},
    {"GlobalKeepsStackBottomAfterFault", "",
     "global g = 'a' == 'b' and 'c'\nlistener A(c) { if g then drop else accept end }", "all", true,
     true},
    {"GlobalComparison", "", "global g = 10 > 9\nlistener A(c) { if g then accept else drop end }",
     "all", true, true},
    {"GlobalListAcrossListeners", "",
     "global seen = new List()\nlistener A(c) { seen append conn.ip }\n"
     "listener B(c) { seen remove conn.ip if conn.port > 0 then accept end }",
     "all", true, true},
};
INSTANTIATE_TEST_SUITE_P(Run, Scripts, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A machine without IPv6: the dual-stack socket cannot be made, and the
// server listens on IPv4 alone, with the same listening line, banner and
// console lines, and IPv4 peers seen as themselves.

TEST_F(RunTest, Ipv4AloneWhereIpv6IsMissing) {
  std::vector<std::string> environment = {"LD_PRELOAD=" QEL_NO_IPV6_LIBRARY};
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer refuses to start when a preloaded library comes before
  // its runtime; this one only replaces socket(2), so the order is harmless.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
#endif
  struct Row {
    const char* listener;
    bool accepted;
  };
  const Row rows[] = {
      {"listener A(c) { if conn.ip == '127.0.0.1' then accept else drop end }", true},
      {"listener A(c) { if conn.port > 0 then drop end }", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listener);
    ASSERT_NO_FATAL_FAILURE(start(withPort(row.listener), "all", environment));
    expectOutcome(talk(AF_INET, port_), AF_INET, row.accepted);
    // Nothing listens for IPv6 peers: the server really went without it.
    EXPECT_FALSE(connectTo(AF_INET6, port_).has_value());
    EXPECT_EQ(server_->lines().size(), 2u) << server_->out();
    EXPECT_EQ(server_->errBesidesFindings(), "");
  }
}

// ---------------------------------------------------------------------------
// Peers that do not simply wait for the outcome

TEST_F(RunTest, PeerSendingFirstStillGetsBanner) {
  ASSERT_NO_FATAL_FAILURE(start(withPort("")));
  expectOutcome(talk(AF_INET, port_, "GET / HTTP/1.0\r\n\r\n"), AF_INET, true);
  expectOutcome(talk(AF_INET6, port_, std::string(16 * 1024, 'x')), AF_INET6, true);
}

TEST_F(RunTest, DroppedPeerSendingFirstGetsNoByte) {
  ASSERT_NO_FATAL_FAILURE(start(withPort("listener Gate(c) { drop }")));
  const Reply r = talk(AF_INET, port_, "hello\n");
  ASSERT_TRUE(r.connected);
  EXPECT_EQ(r.received, "") << r;
  // The unread request may turn the close into a reset; either way the peer is closed.
  EXPECT_TRUE(r.eof || r.reset) << r;
  EXPECT_TRUE(sawLine("[DROP] Connection from " + peerText(AF_INET, r.localPort)));
}

TEST_F(RunTest, SilentPeersDoNotHoldUpOthers) {
  ASSERT_NO_FATAL_FAILURE(start(withPort("")));
  std::vector<Connection> silent;
  for (int i = 0; i < 8; ++i) {
    auto c = connectTo(i % 2 ? AF_INET6 : AF_INET, port_);
    ASSERT_TRUE(c.has_value());
    silent.push_back(std::move(*c));
  }
  expectOutcome(talk(AF_INET, port_), AF_INET, true);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    Reply r;
    readToEnd(silent[i].socket.fd(), r, 5s);
    EXPECT_EQ(r.received, kBanner) << "silent peer " << i << ": " << r;
    EXPECT_TRUE(r.eof) << "silent peer " << i << ": " << r;
    EXPECT_TRUE(sawLine("[ACCEPT] Connection from " +
                        peerText(i % 2 ? AF_INET6 : AF_INET, silent[i].localPort)));
  }
}

// ---------------------------------------------------------------------------
// Many connections at once: each gets exactly one outcome, and the console
// has exactly one whole line for each.

TEST_F(RunTest, BurstOfConnections) {
  constexpr int kClients = 32;
  constexpr int kPerClient = 100;
  // Client ports below it are accepted: the middle of the range the kernel
  // draws them from, so that both outcomes occur.
  const int kSplit = EphemeralMidpoint();
  ASSERT_NO_FATAL_FAILURE(start(withPort("listener Gate(c) { if conn.port < " +
                                         std::to_string(kSplit) + " then accept else drop end }")));

  struct Result {
    int family;
    Reply reply;
  };
  std::vector<std::vector<Result>> results(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        const int family = (c + i) % 4 == 0 ? AF_INET6 : AF_INET;
        results[c].push_back({family, talk(family, port_)});
      }
    });
  }
  for (auto& t : clients) t.join();

  std::map<std::string, int> expected;
  int wrong = 0;
  for (const auto& perClient : results) {
    for (const auto& [family, r] : perClient) {
      const bool accept = r.localPort < kSplit;
      const bool right = r.connected && r.eof && r.received == (accept ? kBanner : "");
      if (!right && ++wrong <= 5) ADD_FAILURE() << "wrong outcome: " << r;
      ++expected[std::string(accept ? "[ACCEPT]" : "[DROP]") + " Connection from " +
                 peerText(family, r.localPort)];
    }
  }
  EXPECT_EQ(wrong, 0);

  const auto isConnectionLine = [](std::string_view l) {
    return l.starts_with("[ACCEPT] ") || l.starts_with("[DROP] ");
  };
  EXPECT_TRUE(server_->waitForLines(isConnectionLine, kClients * kPerClient, kWait));
  std::map<std::string, int> seen;
  const auto lines = server_->lines();
  for (std::size_t i = 1; i < lines.size(); ++i) ++seen[lines[i]];
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kClients * kPerClient) + 1);
  EXPECT_TRUE(seen == expected) << "console lines differ from the connections made";
  EXPECT_EQ(server_->errBesidesFindings(), "");
}

// The message of a logger line, after its time stamp "YYYY/MM/DD HH:MM:SS ";
// nullopt for any other line.
std::optional<std::string_view> loggedMessage(std::string_view line) {
  const std::string_view stamp = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < stamp.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return std::nullopt;
  }
  return line.substr(stamp.size());
}

// "YYYY/MM/DD HH:MM:SS Error accepting connection: <reason>"
bool isAcceptErrorLine(std::string_view line) {
  const std::string_view message = "Error accepting connection: ";
  const auto logged = loggedMessage(line);
  return logged && logged->size() > message.size() && logged->starts_with(message);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Faults: the peer is dropped and the console line is that of any drop;
// standard error names the listener and the fault, at most once a second per
// listener, counting in the next line the faults it did not log.

struct FaultCase {
  const char* name;
  std::string body;
  bool accepted;
  std::string logged;  // the one line on standard error, after its time stamp; empty: none
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class Faults : public RunTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, LoggedOnStandardErrorOnly) {
  const FaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(withPort(c.body)));
  expectOutcome(talk(AF_INET, port_), AF_INET, c.accepted);
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(server_->lines().size(), 2u) << server_->out();
  const auto err = splitLines(server_->errBesidesFindings());
  if (c.logged.empty()) {
    EXPECT_TRUE(err.empty()) << server_->err();
  } else {
    ASSERT_EQ(err.size(), 1u) << server_->err();
    EXPECT_EQ(loggedMessage(err[0]), c.logged) << err[0];
  }
}

const FaultCase kFaultCases[] = {
    {"NotABoolean",
     "listener Fine(c) { if conn.port == 1 then drop end }\n"
     "listener BlockBad(c) { if conn.ip then accept end }",
     false,
     "Listener BlockBad faulted at line 3: VM Panic: OP_JUMP_IF_FALSE: expected boolean, got "
     "text"},
    {"TextBudget", "listener Grow(c) { s = conn.ip " + repeated("s = s + s ", 40) + "accept }",
     false,
     "Listener Grow faulted at line 2: VM Panic: add: a run may build at most 1048576 bytes of "
     "text"},
    {"FaultAfterAccept", "listener Late(c) { accept x = conn.port + 'abc' }", false,
     "Listener Late faulted at line 2: VM Panic: add: cannot add integer and text that is not a "
     "number"},
    {"DropIsNoFault", "listener Gate(c) { drop }", false, ""},
    {"AcceptIsNoFault", "listener Gate(c) { accept }", true, ""},
    {"FaultingListenerNeverReached",
     "listener Gate(c) { drop }\nlistener BlockBad(c) { if conn.ip then accept end }", false, ""},
};
INSTANTIATE_TEST_SUITE_P(Run, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A line of the fault log, taken apart.
struct FaultLine {
  std::string listener;
  std::uint32_t line = 0;  // of the source, where the listener faulted
  std::string fault;
  std::uint64_t more = 0;  // faults since the listener's last line, not logged
};

std::optional<FaultLine> parseFaultLine(std::string_view line) {
  const auto logged = loggedMessage(line);
  const std::string_view head = "Listener ", middle = " faulted at line ";
  if (!logged || !logged->starts_with(head)) return std::nullopt;
  std::string_view rest = logged->substr(head.size());
  const auto at = rest.find(middle);
  if (at == std::string_view::npos) return std::nullopt;
  FaultLine f{std::string(rest.substr(0, at)), 0, "", 0};
  rest.remove_prefix(at + middle.size());
  const auto [colon, lineError] = std::from_chars(rest.data(), rest.data() + rest.size(), f.line);
  if (lineError != std::errc() ||
      !std::string_view(colon, rest.data() + rest.size()).starts_with(": ")) {
    return std::nullopt;
  }
  rest.remove_prefix(static_cast<std::size_t>(colon - rest.data()) + 2);
  // An optional " (N more fault[s] since the last report)" at the end.
  const std::string_view tail = " since the last report)";
  if (const auto open = rest.rfind(" ("); open != std::string_view::npos && rest.ends_with(tail)) {
    const std::string_view count = rest.substr(open + 2, rest.size() - open - 2 - tail.size());
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), f.more);
    const std::string_view unit = count.substr(static_cast<std::size_t>(end - count.data()));
    if (ec != std::errc() || (unit != (f.more == 1 ? " more fault" : " more faults"))) {
      return std::nullopt;
    }
    rest = rest.substr(0, open);
  }
  f.fault = rest;
  return f;
}

// Many peers, every one dropped by a fault of one of two listeners: each
// listener gets its own line at most once a second, and the lines account
// for every fault once a last peer comes after a pause.
TEST_F(RunTest, FaultBurstLogsAtMostOncePerSecondPerListener) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 25;
  // IPv4 peers make Four fault; IPv6 peers pass Four and make Six fault.
  ASSERT_NO_FATAL_FAILURE(start(
      withPort("listener Four(c) { if conn.ip == '127.0.0.1' then if conn.ip then accept end end "
               "}\nlistener Six(c) { if conn.ip then accept end }")));
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> wrong{0};
  const auto peer = [&](int family) {
    const Reply r = talk(family, port_);
    if (!(r.connected && r.eof && r.received.empty()) && ++wrong <= 5) {
      ADD_FAILURE() << "not dropped: " << r;
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) peer((c + i) % 2 ? AF_INET6 : AF_INET);
    });
  }
  for (auto& t : clients) t.join();
  // Past the interval since any report: the next fault of each is logged,
  // with the count of all that were not.
  std::this_thread::sleep_for(1500ms);
  peer(AF_INET);
  peer(AF_INET6);
  ASSERT_NO_FATAL_FAILURE(stop());
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(wrong.load(), 0);

  // The console: one drop line per peer, as for any drop.
  const auto lines = server_->lines();
  const int peers = kClients * kPerClient + 2;
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(peers) + 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[DROP] "); }),
            peers);

  struct Tally {
    std::size_t lines = 0;
    std::uint64_t logged = 0;  // faults logged or counted
  };
  std::map<std::string, Tally> tally;
  for (const std::string& line : splitLines(server_->errBesidesFindings())) {
    const auto f = parseFaultLine(line);
    ASSERT_TRUE(f) << "not a fault line: " << line;
    EXPECT_EQ(f->fault, "VM Panic: OP_JUMP_IF_FALSE: expected boolean, got text");
    EXPECT_EQ(f->line, f->listener == "Four" ? 2u : 3u) << line;
    Tally& t = tally[f->listener];
    if (t.lines++ == 0) {
      EXPECT_EQ(f->more, 0u) << "first line of " << f->listener << ": " << line;
    }
    t.logged += 1 + f->more;
  }
  const std::size_t mostLines = static_cast<std::size_t>(elapsed / 1s) + 1;
  ASSERT_EQ(tally.size(), 2u) << server_->err();
  for (const auto& [listener, t] : tally) {
    SCOPED_TRACE(listener);
    EXPECT_EQ(t.logged, static_cast<std::uint64_t>(peers / 2));
    EXPECT_LE(t.lines, mostLines) << server_->err();
    EXPECT_LT(t.lines, t.logged) << "no fault was held back: " << server_->err();
  }
}

// ---------------------------------------------------------------------------
// Accept failures: with no descriptor left the server logs each failed accept
// and serves the waiting peers once descriptors are free again.

TEST_F(RunTest, AcceptFailureLoggedThenRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes in the server need descriptors of their own";
#endif
  ASSERT_NO_FATAL_FAILURE(start(withPort("")));
  RaiseOpenFileLimit();  // for the clients below
  // The lowest descriptor number the server could get next.
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int lowest = 0;
  while (open.count(lowest)) ++lowest;
  rlimit old{};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit tight{static_cast<rlim_t>(lowest), old.rlim_max};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // An accept that was already waiting when the limit dropped keeps the old
  // limit (the kernel reads it when the accept is submitted) and still takes
  // a client. The serving threads together keep at most half of the server's
  // descriptors for connections, so past that many clients one finds an
  // accept under the new limit, which fails.
  constexpr int kBatch = 16;
  const rlim_t mostWaiting = std::min<rlim_t>(old.rlim_cur / 2, 4096);
  std::vector<Connection> clients;  // each completes in the kernel's queue
  std::optional<std::string> line;
  while (!line && clients.size() <= mostWaiting) {
    for (int i = 0; i < kBatch; ++i) {
      auto c = connectTo(AF_INET, port_);
      ASSERT_TRUE(c.has_value()) << "client " << clients.size();
      clients.push_back(std::move(*c));
    }
    line = server_->waitForErrorLine(isAcceptErrorLine, 100ms);
  }
  if (!line) line = server_->waitForErrorLine(isAcceptErrorLine, kWait);
  EXPECT_TRUE(line.has_value()) << clients.size() << " clients; standard error: " << server_->err();

  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  for (const Connection& c : clients) {
    SCOPED_TRACE(c.localPort);
    Reply r;
    readToEnd(c.socket.fd(), r, kWait);
    EXPECT_EQ(r.received, kBanner) << r;
    EXPECT_TRUE(r.eof) << r;
    EXPECT_TRUE(sawLine("[ACCEPT] Connection from " + peerText(AF_INET, c.localPort)));
  }
  // Everything on standard error is such a line.
  const std::string err = server_->errBesidesFindings();
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_TRUE(isAcceptErrorLine(std::string_view(err).substr(start, nl - start)))
        << err.substr(start, nl - start);
  }
  EXPECT_EQ(server_->out().find("Error accepting"), std::string::npos);
}

// ---------------------------------------------------------------------------
// How the server talks to the kernel: through io_uring by default where the
// kernel has it (each serving thread holds a ring), one system call at a
// time with QEL_IO=classic, or where io_uring is refused (as a seccomp
// filter refuses it, or a kernel without it), saying nothing about it; with
// QEL_IO=uring, not at all where it is refused.

// The io_uring instances the process holds.
int ringsOf(pid_t pid) {
  int rings = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    rings += std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[io_uring]";
  }
  return rings;
}

struct IoCase {
  const char* name;
  const char* refused;  // io_uring_setup's error under the filter; null: no filter
  const char* io;       // QEL_IO ("" stands for unset)
  enum class Then { Ring, NoRing, Fails } then;
  const char* err = "";  // standard error, when it fails
};

void PrintTo(const IoCase& c, std::ostream* os) { *os << c.name; }

class IoPaths : public RunTest, public ::testing::WithParamInterface<IoCase> {};

TEST_P(IoPaths, ServeOrSayWhyNot) {
  const IoCase& c = GetParam();
  const bool uring = runtime::UringUnavailable().empty();
  if (c.then == IoCase::Then::Ring && !uring) GTEST_SKIP() << runtime::UringUnavailable();
  file_ = std::make_unique<TempFile>(withPort("listener A(c) { accept }"));
  std::vector<std::string> args = {QEL_BINARY, "run", file_->path()};
  if (c.refused) args.insert(args.begin(), {QEL_NO_URING, c.refused});
  server_ = std::make_unique<ServerProcess>(
      args, ServerProcess::Options{.environment = {std::string("QEL_IO=") + c.io}});
  if (c.then == IoCase::Then::Fails) {
    EXPECT_EQ(server_->waitForExit(kWait), 1);
    EXPECT_EQ(server_->out(), "");
    EXPECT_EQ(server_->errBesidesFindings(), c.err);
    return;
  }
  ASSERT_TRUE(sawLine("QE Backend listening on :" + std::to_string(port_) + " (type: all)"))
      << server_->err();
  expectOutcome(talk(AF_INET, port_), AF_INET, true);
  expectOutcome(talk(AF_INET6, port_), AF_INET6, true);
  if (c.then == IoCase::Then::Ring) {
    EXPECT_GT(ringsOf(server_->pid()), 0);
  } else {
    EXPECT_EQ(ringsOf(server_->pid()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(server_->lines().size(), 3u) << server_->out();
  EXPECT_EQ(server_->errBesidesFindings(), "");
}

const IoCase kIoCases[] = {
    {"ByDefaultThroughARing", nullptr, "", IoCase::Then::Ring},
    {"RingAsked", nullptr, "uring", IoCase::Then::Ring},
    {"ClassicAsked", nullptr, "classic", IoCase::Then::NoRing},
    {"RefusedByAFilter", "EPERM", "", IoCase::Then::NoRing},
    {"MissingFromTheKernel", "ENOSYS", "", IoCase::Then::NoRing},
    {"ClassicAskedAndRefused", "EPERM", "classic", IoCase::Then::NoRing},
    {"RingAskedButRefused", "EPERM", "uring", IoCase::Then::Fails,
     "Error: QEL_IO=uring, but io_uring cannot serve here: io_uring_setup: Operation not "
     "permitted\n"},
    {"RingAskedButMissing", "ENOSYS", "uring", IoCase::Then::Fails,
     "Error: QEL_IO=uring, but io_uring cannot serve here: io_uring_setup: Function not "
     "implemented\n"},
    {"UnknownWay", nullptr, "fast", IoCase::Then::Fails,
     "Error: QEL_IO is 'fast': it takes classic or uring\n"},
};
INSTANTIATE_TEST_SUITE_P(Run, IoPaths, ::testing::ValuesIn(kIoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Start-up

// Port 0 lets the system pick a port; the listening line names the one it
// picked, so that it can be reached.
TEST_F(RunTest, PortZeroShowsThePortBound) {
  file_ = std::make_unique<TempFile>("@listen 0\n");
  server_ =
      std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", file_->path()});
  const std::string prefix = "QE Backend listening on :";
  const auto line =
      server_->waitForLine([&](std::string_view l) { return l.starts_with(prefix); }, kWait);
  ASSERT_TRUE(line) << server_->out();
  const std::string rest = line->substr(prefix.size());
  ASSERT_TRUE(rest.ends_with(" (type: all)")) << *line;
  const int bound = std::stoi(rest.substr(0, rest.size() - std::string(" (type: all)").size()));
  ASSERT_GT(bound, 0) << *line;
  expectOutcome(talk(AF_INET, bound), AF_INET, true);
}

// Without directives the server listens on port 8080 and labels connections
// "all". Run in a network namespace of its own, where port 8080 is always
// free whatever this machine runs; the client joins that namespace.
TEST_F(RunTest, DefaultsArePort8080AndTypeAll) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  file_ = std::make_unique<TempFile>(
      "listener A(c) { if conn.protocol == 'all' then accept else drop end }");
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "/usr/bin/unshare", "--net", "--", QEL_BINARY, "run", file_->path()});
  if (!sawLine("QE Backend listening on :8080 (type: all)")) {
    if (server_->err().find("unshare failed") != std::string::npos) {
      GTEST_SKIP() << "no network namespace here: " << server_->err();
    }
    FAIL() << server_->out() << server_->err();
  }
  std::string received;
  std::thread inside([&] {
    // setns changes the namespace of this thread alone.
    const int ns =
        open(("/proc/" + std::to_string(server_->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    // A new namespace's loopback starts down.
    const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
    close(ctl);
    const int fd = ConnectLoopback(8080);
    ASSERT_GE(fd, 0);
    received = ReadToEnd(fd);
    close(fd);
  });
  inside.join();
  EXPECT_EQ(received, kBanner);
}

TEST_F(RunTest, PortInUse) {
  // Something else listens on the port, on the loopback address only.
  Socket holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder.fd(), 4), 0);
  ASSERT_EQ(getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port_ = ntohs(addr.sin_port);

  startOnly("@listen " + std::to_string(port_) + "\nlistener A(c) { accept }\n");
  EXPECT_EQ(server_->waitForExit(kWait), 1);
  const std::string out = server_->out();
  EXPECT_TRUE(out.starts_with("Backend Error: ")) << out;
  EXPECT_EQ(out.find("QE Backend listening"), std::string::npos) << out;
  EXPECT_EQ(server_->lines().size(), 1u) << out;
}

// Addresses and ports in @listen that do not read stop the start on standard
// error, naming the directive, before anything is bound (a quoted port
// without a colon still fails at the bind: QuotedPort below).
TEST_F(RunTest, ListenAddressThatDoesNotReadStopsTheStart) {
  startOnly("@listen 'localhost:9000'\nlistener A(c) { accept }\n");
  EXPECT_EQ(server_->waitForExit(kWait), 1);
  EXPECT_EQ(server_->err(),
            "Directive Error in @listen: 'localhost' is not an IP address (a host name is not "
            "looked up)\n");
  EXPECT_EQ(server_->out(), "");
}

struct StartFailure {
  const char* name;
  const char* script;  // "PORT" stands for a free port
  const char* out;     // the whole output, or its start when it ends in "..."
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFailures : public RunTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, PrintOneLineAndExit1) {
  const StartFailure& c = GetParam();
  std::string script = c.script;
  if (auto at = script.find("PORT"); at != std::string::npos)
    script.replace(at, 4, std::to_string(FreeLoopbackPort()));
  startOnly(script);
  EXPECT_EQ(server_->waitForExit(kWait), 1);
  const std::string out = server_->out();
  std::string want = c.out;
  if (want.ends_with("...")) {
    want.resize(want.size() - 3);
    EXPECT_TRUE(out.starts_with(want)) << out;
    EXPECT_GT(out.size(), want.size() + 1) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
  } else {
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(server_->errBesidesFindings(), "");
}

const StartFailure kStartFailures[] = {
    {"QuotedPort", "@listen '9000'\n", "Backend Error: ..."},
    {"PortPastRange", "@listen 65536\n", "Backend Error: ..."},
    {"PortNotANumber", "@listen no_such_service_name\n", "Backend Error: ..."},
    {"SecondListenerDoesNotCompile",
     "@listen PORT\nlistener First(c) { accept }\nlistener Second(c) { x = 1 - 2 }\nlistener "
     "Third(c) { x = 1 * 2 }\n",
     "Compile Error in listener Second: unknown binary op -\n"},
    {"ParseError", "@listen PORT\nlistener A(c) { accept\n",
     "Parse Error: ParseError: expected type P_BRACKET_CLOSE, got '' at line 0, col 0\n"},
    {"ParseErrorBeforeDirective", "accept\n@listen PORT\n",
     "Parse Error: ParseError: unexpected token 'accept' [KEYWORD] at line 1, col 1\n"},
};
INSTANTIATE_TEST_SUITE_P(Run, StartFailures, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, UnreadableFile) {
  const std::string path = "/nonexistent-qel-dir/policy.qel";
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", path});
  EXPECT_EQ(server_->waitForExit(kWait), 1);
  const std::string out = server_->out();
  const std::string prefix = "Error reading file: " + path + ": ";
  EXPECT_TRUE(out.starts_with(prefix)) << out;
  EXPECT_GT(out.size(), prefix.size() + 1) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace qel::testing
