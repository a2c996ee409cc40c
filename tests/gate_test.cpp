// `qel run` as a gate in front of a service (@upstream), end to end on
// loopback: accepted connections relayed to the upstream, dropped ones never
// reaching it, bind addresses, the stop's drain, reloads with connections in
// flight, the bound on relayed connections, and the bad values that stop a
// start. The upstream is a small server of the test's own, on a thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// A process's resident memory (VmRSS) in KiB, or -1.
long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

bool isListening(std::string_view line) { return line.starts_with("QE Backend listening on "); }

// Sends all of `data`; false when the peer has gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until EOF, an error (a reset: `reset` is set) or `timeout`.
std::string readAll(int fd, bool* reset = nullptr, std::chrono::milliseconds timeout = 10s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && reset) *reset = true;
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Connects to `address` (IPv4 or IPv6 text) at `port`; the socket or -1.
int connectTo(const std::string& address, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  if (address.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    len = sizeof in;
  }
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ConnectOrWait(fd, &a, len, 5s) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The service behind the gate: listens on a loopback port of its own and
// serves each connection on a thread by `serve` (echo by default: everything
// received is sent back once the client has ended its sending, then closed).
class Upstream {
 public:
  using Serve = std::function<void(int fd)>;
  explicit Upstream(Serve serve = echo) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "upstream: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

  static void echo(int fd) {
    const std::string got = readAll(fd);
    sendAll(fd, got);
  }

 private:
  void loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      served_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> served_;
};

class Gate : public ::testing::Test {
 protected:
  // Serves `body` on a free port, with @listen first.
  void start(const std::string& body) {
    port_ = FreeLoopbackPort();
    script_ = std::make_unique<TempFile>("@listen " + std::to_string(port_) + "\n" + body);
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{QEL_BINARY, "run", script_->path()});
    ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  }
  void rewrite(const std::string& body) {
    std::ofstream(script_->path(), std::ios::trunc) << "@listen " << std::to_string(port_) << "\n"
                                                    << body;
  }
  bool logged(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return server_
        ->waitForErrorLine(
            [&](std::string_view line) { return line.find(text) != std::string_view::npos; },
            timeout)
        .has_value();
  }
  bool printed(std::string_view prefix, std::size_t count = 1) {
    return server_->waitForLines([&](std::string_view l) { return l.starts_with(prefix); }, count,
                                 10s);
  }

  int port_ = 0;
  std::unique_ptr<TempFile> script_;
  std::unique_ptr<ServerProcess> server_;
};

const std::string kAcceptAll = "listener Open(conn) { accept }\n";

TEST_F(Gate, RelaysBothWaysPassingHalfCloseIntact) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  // The client ends its sending; the upstream sees the end, and its answer,
  // all of it, still comes back.
  const std::string sent = randomBytes(3 << 20, 1);
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    sendAll(fd, sent);
    ::shutdown(fd, SHUT_WR);
  });
  const std::string got = readAll(fd);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes of " << sent.size();
  EXPECT_TRUE(printed("[ACCEPT] Connection from 127.0.0.1:"));
  EXPECT_EQ(up.accepted(), 1);
}

TEST_F(Gate, UpstreamEndingFirstStillTakesTheClientsBytes) {
  // The upstream greets and ends its sending at once, then reads the client
  // to its end and reports how much it got on stderr of the test.
  std::atomic<std::size_t> received{0};
  Upstream up([&](int fd) {
    sendAll(fd, "hello\n");
    ::shutdown(fd, SHUT_WR);
    received = readAll(fd).size();
  });
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  char greeting[6] = {};
  ASSERT_EQ(::recv(fd, greeting, sizeof greeting, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(greeting, 6), "hello\n");
  // The client sees the end of the upstream's sending, and may still send.
  EXPECT_EQ(readAll(fd, nullptr, 2s), "");
  ASSERT_TRUE(sendAll(fd, std::string(100000, 'x')));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  for (int i = 0; i < 200 && received.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received.load(), 100000u);
}

TEST_F(Gate, DroppedConnectionsNeverReachTheUpstream) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\nlistener Closed(conn) { drop }\n"));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  EXPECT_TRUE(printed("[DROP] Connection from 127.0.0.1:"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.accepted(), 0);
}

TEST_F(Gate, RefusingUpstreamIsPassedOverAndAllRefusingResetsTheClient) {
  // A port nothing listens on: connects to it are refused.
  const int dead = FreeLoopbackPort();
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(start("@upstream '127.0.0.1:" + std::to_string(dead) + ", " +
                                up.address() + "'\n" + kAcceptAll));
  for (int i = 0; i < 4; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, "ping");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "ping") << "connection " << i;
    ::close(fd);
  }
  EXPECT_EQ(up.accepted(), 4);
  EXPECT_TRUE(
      logged("Upstream 127.0.0.1:" + std::to_string(dead) + " could not be connected to: refused"))
      << server_->err();

  // With no upstream at all, the client is reset: no banner, no bytes.
  rewrite("@upstream '127.0.0.1:" + std::to_string(dead) + "'\n" + kAcceptAll);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(logged("Policy reloaded"));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  bool reset = false;
  EXPECT_EQ(readAll(fd, &reset), "");
  EXPECT_TRUE(reset);
  ::close(fd);
}

TEST_F(Gate, ResetOnEitherSideResetsTheOther) {
  // The upstream resets as soon as it has a byte.
  Upstream up([](int fd) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1) CloseWithReset(dup(fd));
  });
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, "x");
  bool reset = false;
  EXPECT_EQ(readAll(fd, &reset), "");
  EXPECT_TRUE(reset);
  ::close(fd);
}

TEST_F(Gate, UpstreamIsToldTheClientInAProxyHeader) {
  std::string first;
  std::atomic<bool> got{false};
  Upstream up([&](int fd) {
    first = readAll(fd, nullptr, 5s);
    got = true;
  });
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\n@upstream_proxy v1\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sendAll(fd, "data");
  ::shutdown(fd, SHUT_WR);
  readAll(fd);
  ::close(fd);
  for (int i = 0; i < 500 && !got; ++i) std::this_thread::sleep_for(10ms);
  // An IPv4 client of the dual-stack socket is named as TCP4.
  EXPECT_EQ(first, "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(ntohs(local.sin_port)) + " " +
                       std::to_string(port_) + "\r\ndata");
}

TEST_F(Gate, ListensOnTheBindAddressesAlone) {
  const int v4 = FreeLoopbackPort(), v6 = FreeLoopbackPort();
  script_ = std::make_unique<TempFile>("@listen '127.0.0.1:" + std::to_string(v4) +
                                       ", [::1]:" + std::to_string(v6) + "'\n" + kAcceptAll);
  server_ =
      std::make_unique<ServerProcess>(std::vector<std::string>{QEL_BINARY, "run", script_->path()});
  const auto line = server_->waitForLine(isListening, 10s);
  ASSERT_TRUE(line) << server_->err();
  EXPECT_EQ(*line, "QE Backend listening on 127.0.0.1:" + std::to_string(v4) +
                       ", [::1]:" + std::to_string(v6) + " (type: all)");
  // Another loopback address, or the other bind's port, is not listened on.
  const struct {
    std::string to;
    int port;
    bool served;
  } rows[] = {{"127.0.0.1", v4, true},
              {"::1", v6, true},
              {"127.0.0.2", v4, false},
              {"127.0.0.1", v6, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.to + " port " + std::to_string(row.port));
    const int fd = connectTo(row.to, row.port);
    if (!row.served) {
      EXPECT_LT(fd, 0);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadToEnd(fd), "QE Accepted Connection\n");
    ::close(fd);
  }
}

TEST_F(Gate, BadValuesStopTheStart) {
  const struct {
    std::string directive;
    std::string message;  // a part of standard error
  } rows[] = {
      {"@upstream 'db.internal'", "@upstream"},
      {"@upstream 'no-such-host.invalid:5432'", "'no-such-host.invalid:5432' does not resolve"},
      {"@listen '127.0.0.1:99999'", "'99999' is not a port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.directive);
    TempFile script(row.directive + "\n" + kAcceptAll);
    const auto r = runQel({"run", script.path()});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("QE Backend listening"), std::string::npos);
  }
}

TEST_F(Gate, JsonLogEndsARelayedConnectionsStory) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(start("@log json\n@upstream '" + up.address() + "'\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, "12345");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "12345");
  ::close(fd);
  ASSERT_TRUE(printed("{\"time\":", 2)) << server_->out();
  const auto lines = server_->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"decision\":\"accept\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"relayed\":\"closed\",\"upstream\":\"" + up.address() +
                          "\",\"from_client\":5,\"to_client\":5,\"seconds\":"),
            std::string::npos)
      << lines[2];
}

TEST_F(Gate, StopLetsRelayedConnectionsFinishThenCutsTheRest) {
  // The upstream answers only when the client asks: one client asks after
  // the stop has begun (and is served), one never does (and is cut).
  Upstream up([](int fd) {
    char c;
    if (::recv(fd, &c, 1, MSG_WAITALL) == 1) sendAll(fd, "answer");
  });
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\n@drain_timeout 1\n" + kAcceptAll));
  const int patient = ConnectLoopback(port_), silent = ConnectLoopback(port_);
  ASSERT_GE(patient, 0);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(printed("[ACCEPT] ", 2));
  for (int i = 0; i < 200 && up.accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  EXPECT_TRUE(logged("waiting up to 1 second for 2 relayed connections to finish"))
      << server_->err();
  // No new connection is taken once the stop has begun.
  EXPECT_LT(ConnectLoopback(port_, 1s), 0);
  sendAll(patient, "?");
  char answer[6] = {};
  EXPECT_EQ(::recv(patient, answer, sizeof answer, MSG_WAITALL), 6);
  ::close(patient);
  EXPECT_EQ(server_->waitForExit(10s), 0);
  EXPECT_NE(server_->err().find("Stopped: 1 relayed connection cut after the drain"),
            std::string::npos)
      << server_->err();
  bool reset = false;
  readAll(silent, &reset, 2s);
  EXPECT_TRUE(reset);
  ::close(silent);
}

TEST_F(Gate, ReloadLeavesRelayedConnectionsWithTheirUpstream) {
  Upstream first([](int fd) {
    // Answers each byte with "1", until the end.
    char c;
    while (::recv(fd, &c, 1, 0) == 1) sendAll(fd, "1");
  });
  Upstream second([](int fd) { sendAll(fd, "2"); });
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + first.address() + "'\n" + kAcceptAll));
  const int old = ConnectLoopback(port_);
  ASSERT_GE(old, 0);
  sendAll(old, "a");
  char c = 0;
  ASSERT_EQ(::recv(old, &c, 1, 0), 1);
  EXPECT_EQ(c, '1');
  rewrite("@upstream '" + second.address() + "'\n" + kAcceptAll);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(logged("Policy reloaded"));
  // The old connection goes on with the first upstream...
  sendAll(old, "b");
  ASSERT_EQ(::recv(old, &c, 1, 0), 1);
  EXPECT_EQ(c, '1');
  ::close(old);
  // ...and a new one goes to the second.
  const int fresh = ConnectLoopback(port_);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(readAll(fresh, nullptr, 5s).substr(0, 1), "2");
  ::close(fresh);
}

TEST_F(Gate, AtTheLimitAcceptingWaitsAndNothingIsDropped) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\n@max_connections 1\n" + kAcceptAll));
  const int first = ConnectLoopback(port_);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(printed("[ACCEPT] "));
  // The second connection waits in the listen queue: not judged, not relayed.
  const int second = ConnectLoopback(port_);
  ASSERT_GE(second, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(up.accepted(), 1);
  int accepts = 0;
  for (const auto& line : server_->lines()) accepts += line.starts_with("[ACCEPT] ");
  EXPECT_EQ(accepts, 1);
  // Once the first has ended, the second is served whole.
  sendAll(first, "one");
  ::shutdown(first, SHUT_WR);
  EXPECT_EQ(readAll(first), "one");
  ::close(first);
  sendAll(second, "two");
  ::shutdown(second, SHUT_WR);
  EXPECT_EQ(readAll(second), "two");
  ::close(second);
  EXPECT_EQ(up.accepted(), 2);
}

TEST_F(Gate, IdleConnectionsAreResetAtTheIdleTimeout) {
  Upstream up([](int fd) { readAll(fd, nullptr, 10s); });
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\n@idle_timeout 0.3\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const auto began = std::chrono::steady_clock::now();
  bool reset = false;
  EXPECT_EQ(readAll(fd, &reset, 5s), "");
  EXPECT_TRUE(reset);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ::close(fd);
}

// What became of one echoed transfer through the gate.
enum class Transfer { Intact, Cut, Corrupt };

// Connects to the gate, sends `bytes` (from `seed`), ends its sending and
// reads the echo back.
Transfer echoThrough(int port, std::size_t bytes, unsigned seed) {
  const int fd = ConnectLoopback(port, 10s);
  if (fd < 0) return Transfer::Cut;
  const std::string sent = randomBytes(bytes, seed);
  std::thread writer([&] {
    sendAll(fd, sent);
    ::shutdown(fd, SHUT_WR);
  });
  const std::string got = readAll(fd, nullptr, 30s);
  writer.join();
  ::close(fd);
  if (got == sent) return Transfer::Intact;
  return sent.starts_with(got) ? Transfer::Cut : Transfer::Corrupt;
}

// `count` transfers of `bytes` each, `parallel` at a time; how many ended
// each way.
std::array<int, 3> flood(int port, int count, int parallel, std::size_t bytes) {
  std::array<std::atomic<int>, 3> ends{};
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        ++ends[static_cast<int>(echoThrough(port, bytes, static_cast<unsigned>(i)))];
      }
    });
  }
  for (auto& w : workers) w.join();
  return {ends[0].load(), ends[1].load(), ends[2].load()};
}

TEST_F(Gate, ClientResetResetsTheUpstream) {
  std::atomic<bool> reset{false}, done{false};
  Upstream up([&](int fd) {
    bool r = false;
    readAll(fd, &r, 5s);
    reset = r;
    done = true;
  });
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  sendAll(fd, "partial");
  for (int i = 0; i < 200 && up.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  CloseWithReset(fd);
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reset.load());
}

TEST_F(Gate, AnUpstreamThatNeverReadsHoldsTheClientBackNotTheMemory) {
  std::atomic<bool> stop{false};
  Upstream up([&](int) {
    while (!stop) std::this_thread::sleep_for(10ms);
  });
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  // The client can hand over what the socket buffers (the kernel's, up to
  // net.ipv4.tcp_rmem's and tcp_wmem's maximum on each of the four ends)
  // and the relay's pipe hold, and then its sending waits. The server's own
  // memory does not grow with what waits.
  const long before = rssKb(server_->pid());
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(1 << 16, 'x');
  constexpr std::size_t kTried = std::size_t{512} << 20;
  std::size_t taken = 0;
  // Until nothing more has been taken for half a second.
  auto progress = std::chrono::steady_clock::now();
  while (taken < kTried && std::chrono::steady_clock::now() - progress < 500ms) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_LT(taken, kTried) << "the client was never held back";
  const long after = rssKb(server_->pid());
  EXPECT_LT(after - before, 8 * 1024)
      << "RSS " << before << " KiB -> " << after << " KiB with " << taken << " bytes waiting";
  stop = true;
  ::close(fd);
}

TEST_F(Gate, ReloadRefusesABadUpstreamAndKeepsServing) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(start("@upstream '" + up.address() + "'\n" + kAcceptAll));
  const struct {
    std::string upstream;
    std::string logged;
  } rows[] = {
      {"'db.internal'", "@upstream"},
      {"'no-such-host.invalid:5432'", "'no-such-host.invalid:5432' does not resolve"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.upstream);
    rewrite("@upstream " + row.upstream + "\n" + kAcceptAll);
    ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
    EXPECT_TRUE(logged(row.logged)) << server_->err();
    EXPECT_EQ(echoThrough(port_, 1000, 7), Transfer::Intact);
  }
}

TEST_F(Gate, TransfersUnderReloadsAndAStopArriveWholeOrNotAtAll) {
  Upstream up;
  ASSERT_NO_FATAL_FAILURE(
      start("@upstream '" + up.address() + "'\n@drain_timeout 20\n" + kAcceptAll));
  constexpr int kCount = 400;
  std::array<int, 3> ends{};
  std::thread clients([&] { ends = flood(port_, kCount, 24, 64 << 10); });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  }
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  clients.join();
  EXPECT_EQ(server_->waitForExit(30s), 0) << server_->err();
  // Those relayed before the stop finished within the drain; those that
  // came after it were refused. None came back changed, none was cut short.
  EXPECT_EQ(ends[static_cast<int>(Transfer::Corrupt)], 0);
  EXPECT_GT(ends[static_cast<int>(Transfer::Intact)], 0);
  int accepts = 0;
  for (const auto& line : server_->lines()) accepts += line.starts_with("[ACCEPT] ");
  EXPECT_EQ(accepts, up.accepted());
  EXPECT_EQ(accepts, ends[static_cast<int>(Transfer::Intact)]);
}

TEST_F(Gate, TenThousandIdleRelayedConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory is measured without sanitizers";
#endif
  // The server holds two descriptors a connection: 10,000 where the hard
  // limit allows it, else as many as it does (the limit cannot be raised
  // without CAP_SYS_RESOURCE).
  RaiseOpenFileLimit();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const int count = static_cast<int>(std::min<rlim_t>(10000, (files.rlim_cur - 600) / 2));
  ASSERT_GT(count, 1000);
  // The upstream, a process of its own (its descriptors are its own),
  // accepts and holds every connection.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4096), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const pid_t holder = fork();
  if (holder == 0) {
    for (;;) ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ASSERT_GT(holder, 0);
  ::close(lfd);
  ASSERT_NO_FATAL_FAILURE(start("@upstream '127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                "'\n@max_connections " + std::to_string(count) + "\n" +
                                kAcceptAll));
  const long before = rssKb(server_->pid());
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    clients.push_back(fd);
  }
  EXPECT_TRUE(printed("[ACCEPT] ", static_cast<std::size_t>(count)));
  std::this_thread::sleep_for(200ms);
  const long after = rssKb(server_->pid());
  // A relayed connection's state is a few hundred bytes; a buffer kept per
  // connection would show as tens of KiB each.
  EXPECT_LT((after - before) * 1024 / count, 8 * 1024)
      << count << " connections: RSS " << before << " KiB -> " << after << " KiB";
  for (int fd : clients) CloseWithReset(fd);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(Gate, FewDescriptorsSlowTheFloodButLoseNothing) {
  Upstream up;
  // The server's descriptors are few: its own bound keeps it within them,
  // and what waits, waits in the listen queue.
  port_ = FreeLoopbackPort();
  script_ = std::make_unique<TempFile>("@listen " + std::to_string(port_) + "\n@upstream '" +
                                       up.address() + "'\n" + kAcceptAll);
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "/bin/sh", "-c", "ulimit -n 400 && exec \"$0\" run \"$1\"", QEL_BINARY, script_->path()});
  ASSERT_TRUE(server_->waitForLine(isListening, 10s)) << server_->err();
  const auto ends = flood(port_, 300, 64, 16 << 10);
  EXPECT_EQ(ends[static_cast<int>(Transfer::Intact)], 300)
      << ends[1] << " cut, " << ends[2] << " corrupt";
}

}  // namespace
}  // namespace qel::testing
