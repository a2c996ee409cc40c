// The relayer over loopback: bytes both ways intact, ends passed on (EOF as
// a shutdown, a reset as a reset), upstreams that refuse or never answer,
// the round robin and its pass-over, the idle timeout, back-pressure, the
// PROXY header and Drain, small messages (which skip the pipe) turning bulk.
// Upstream services are threads of the test; the client is a loopback
// connection whose accepted end is handed over.
#include "relay/relayer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/header.hpp"
#include "tests/support/net.hpp"

namespace qel::relay {
namespace {

using namespace std::chrono_literals;
using testing::CloseWithReset;

constexpr auto kPatience = 5s;  // how long any one wait of the test may last

// A listening loopback socket on a port of the kernel's choosing.
struct Listener {
  int fd = -1;
  int port = 0;

  explicit Listener(int backlog = 64, bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }

  // The next connection, or -1 after kPatience.
  int Accept() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

void boundWaits(int fd) {
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// An upstream service: a thread a connection, each running `serve` on it.
class Service {
 public:
  explicit Service(std::function<void(int)> serve) : serve_(std::move(serve)) {
    acceptor_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        boundWaits(fd);
        std::lock_guard<std::mutex> lock(lock_);
        workers_.emplace_back([this, fd] {
          serve_(fd);
          close(fd);
        });
      }
    });
  }
  ~Service() { Stop(); }
  // Accepts no more and waits for every connection's thread to end.
  void Stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
  }
  int port() const { return listener_.port; }
  int accepted() const { return accepted_.load(); }

 private:
  Listener listener_;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// What a read to the end found: the bytes, and how the stream ended (0 for
// an orderly EOF, else the error).
struct Received {
  std::string bytes;
  int error = 0;
};

Received readToEnd(int fd) {
  Received r;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      r.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return r;
    } else if (errno != EINTR) {
      r.error = errno;
      return r;
    }
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `n` bytes that differ with `seed` and along the stream, so that a lost,
// repeated or misplaced piece shows.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A client connection: the test's end, and the accepted end for Take.
struct Client {
  int fd = -1;
  int accepted = -1;
};

Client connectClient(const Listener& front) {
  Client c;
  c.fd = testing::ConnectLoopback(front.port);
  c.accepted = front.Accept();
  if (c.accepted >= 0) fcntl(c.accepted, F_SETFL, O_NONBLOCK);
  return c;
}

Upstream loopbackUpstream(int port) {
  Upstream u;
  u.name = "127.0.0.1:" + std::to_string(port);
  auto& a = reinterpret_cast<sockaddr_in&>(u.address);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u.length = sizeof a;
  return u;
}

struct RouteOptions {
  HeaderForm header = HeaderForm::None;
  std::chrono::milliseconds connectTimeout = 2s;
  std::chrono::milliseconds idleTimeout = 10s;
  std::chrono::milliseconds rest = kFailedUpstreamRest;
};

std::shared_ptr<const Route> routeTo(const std::vector<int>& ports, RouteOptions o = {}) {
  std::vector<Upstream> upstreams;
  for (const int port : ports) upstreams.push_back(loopbackUpstream(port));
  return std::make_shared<Route>(std::move(upstreams), o.header, o.connectTimeout, o.idleTimeout,
                                 o.rest);
}

// What a relayer told, in order, and waits for it.
class Record {
 public:
  void Listen(Relayer& r) {
    r.OnEnded([this](const Ended& e) {
      std::lock_guard<std::mutex> lock(lock_);
      ended_.push_back(e);
      changed_.notify_all();
    });
    r.OnConnectFailed([this](const ConnectFailure& f) {
      std::lock_guard<std::mutex> lock(lock_);
      failures_.push_back(f.upstream + " " + f.reason);
      changed_.notify_all();
    });
  }
  // The first `n` ends (fewer if they do not come within kPatience).
  std::vector<Ended> WaitForEnds(std::size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, kPatience, [&] { return ended_.size() >= n; });
    return ended_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(lock_);
    return failures_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Ended> ended_;
  std::vector<std::string> failures_;
};

// A relayer and its Record, in that order: the relayer, whose threads call
// the handlers, ends first.
struct Relay {
  Record record;
  Relayer relayer;

  explicit Relay(unsigned threads) : relayer(threads) { record.Listen(relayer); }
};

void take(Relayer& relayer, const Client& c, std::shared_ptr<const Route> route,
          std::string name = "client") {
  Handoff h;
  h.fd = c.accepted;
  h.route = std::move(route);
  h.client = std::move(name);
  relayer.Take(std::move(h));
}

// An upstream that echoes nothing: it reads what comes to its end, sends
// `answer` and closes.
std::function<void(int)> answering(std::string answer) {
  return [answer](int fd) {
    readToEnd(fd);
    sendAll(fd, answer);
  };
}

TEST(Relayer, MovesBytesBothWaysIntact) {
  struct Row {
    std::size_t up, down;  // bytes the client sends, bytes the upstream sends
  };
  const Row rows[] = {{0, 0}, {1, 0}, {0, 1}, {3 << 20, (2 << 20) + 3}, {(1 << 20) + 1, 5 << 20}};
  constexpr std::size_t kRows = std::size(rows);
  std::string receivedUp[kRows];
  // Each connection names its row in its first byte... except the empty
  // ones, so each row has a service of its own.
  std::vector<std::unique_ptr<Service>> services;
  for (std::size_t i = 0; i < kRows; ++i) {
    services.push_back(std::make_unique<Service>([&, i](int fd) {
      // Both ways at once: the answer goes out while the request comes in.
      std::thread sender([&, fd] {
        sendAll(fd, pattern(rows[i].down, 100 + static_cast<std::uint32_t>(i)));
        shutdown(fd, SHUT_WR);
      });
      receivedUp[i] = readToEnd(fd).bytes;
      sender.join();
    }));
  }
  Listener front;
  Relay relay(2);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  std::vector<std::thread> clients;
  std::string receivedDown[kRows];
  for (std::size_t i = 0; i < kRows; ++i) {
    const Client c = connectClient(front);
    ASSERT_GE(c.accepted, 0);
    take(relayer, c, routeTo({services[i]->port()}), "row " + std::to_string(i));
    clients.emplace_back([&, i, fd = c.fd] {
      std::thread sender([&, fd] {
        sendAll(fd, pattern(rows[i].up, static_cast<std::uint32_t>(i)));
        shutdown(fd, SHUT_WR);
      });
      receivedDown[i] = readToEnd(fd).bytes;
      sender.join();
      close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  const std::vector<Ended> ends = record.WaitForEnds(kRows);
  ASSERT_EQ(ends.size(), kRows);
  for (const auto& s : services) s->Stop();
  for (std::size_t i = 0; i < kRows; ++i) {
    // Compared whole but reported short: a mismatch of megabytes says nothing.
    EXPECT_TRUE(receivedUp[i] == pattern(rows[i].up, static_cast<std::uint32_t>(i)))
        << "row " << i << ": upstream got " << receivedUp[i].size() << " bytes";
    EXPECT_TRUE(receivedDown[i] == pattern(rows[i].down, 100 + static_cast<std::uint32_t>(i)))
        << "row " << i << ": client got " << receivedDown[i].size() << " bytes";
  }
  for (const Ended& e : ends) {
    const std::size_t i = std::stoul(e.client.substr(4));
    EXPECT_EQ(e.how, End::Closed) << e.client;
    EXPECT_EQ(e.fromClient, rows[i].up) << e.client;
    EXPECT_EQ(e.toClient, rows[i].down) << e.client;
    EXPECT_EQ(e.upstream, "127.0.0.1:" + std::to_string(services[i]->port()));
  }
  EXPECT_EQ(relayer.InFlight(), 0u);
}

// `n` bytes from `fd`, fewer if the stream ends or fails first.
std::string readExactly(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = recv(fd, got.data() + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

// Request and answer, many times on one connection, in sizes around what the
// relay moves without a pipe (one byte, less than its buffer, the buffer, one
// more, several buffers), then a bulk stretch both ways at once on the same
// connection: every answer whole and in order, nothing left waiting for an
// edge that never comes.
TEST(Relayer, RelaysSmallExchangesThenBulkOnOneConnection) {
  Service echo([](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
    shutdown(fd, SHUT_WR);
  });
  Listener front;
  Relay relay(1);
  const Client c = connectClient(front);
  ASSERT_GE(c.accepted, 0);
  boundWaits(c.fd);
  take(relay.relayer, c, routeTo({echo.port()}));
  const std::size_t sizes[] = {1, 64, 8191, 8192, 8193, 100, 40000, 3};
  std::uint32_t seed = 0;
  std::uint64_t total = 0;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t size : sizes) {
      const std::string request = pattern(size, ++seed);
      ASSERT_TRUE(sendAll(c.fd, request));
      ASSERT_TRUE(readExactly(c.fd, size) == request) << "round " << round << ", " << size;
      total += size;
    }
  }
  const std::string bulk = pattern(6 << 20, ++seed);
  std::thread sender([&] {
    sendAll(c.fd, bulk);
    shutdown(c.fd, SHUT_WR);
  });
  const Received back = readToEnd(c.fd);
  sender.join();
  close(c.fd);
  EXPECT_EQ(back.error, 0);
  EXPECT_TRUE(back.bytes == bulk) << back.bytes.size();
  total += bulk.size();
  const std::vector<Ended> ends = relay.record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::Closed);
  EXPECT_EQ(ends[0].fromClient, total);
  EXPECT_EQ(ends[0].toClient, total);
}

// Small messages to a client that reads none for a while: its buffers fill,
// what the relay has read but cannot send goes into the pipe, and everything
// arrives whole and in order once it reads.
TEST(Relayer, KeepsSmallMessagesInOrderWhenTheReceiverFills) {
  const std::string answer = pattern(400000, 11);
  Service service([&](int fd) {
    for (std::size_t at = 0; at < answer.size(); at += 100) {
      if (!sendAll(fd, std::string_view(answer).substr(at, 100))) return;
    }
    shutdown(fd, SHUT_WR);
    readToEnd(fd);
  });
  Listener front;
  Relay relay(1);
  const Client c = connectClient(front);
  ASSERT_GE(c.accepted, 0);
  const int small = 4096;
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(c.accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  boundWaits(c.fd);
  take(relay.relayer, c, routeTo({service.port()}));
  std::this_thread::sleep_for(200ms);  // the buffers fill meanwhile
  shutdown(c.fd, SHUT_WR);
  const Received got = readToEnd(c.fd);
  close(c.fd);
  EXPECT_EQ(got.error, 0);
  EXPECT_TRUE(got.bytes == answer) << got.bytes.size();
  const std::vector<Ended> ends = relay.record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::Closed);
  EXPECT_EQ(ends[0].toClient, answer.size());
}

// Whichever side ends its sending first, the other sees the EOF and its
// answer still arrives whole.
TEST(Relayer, PassesOnAHalfCloseEitherWay) {
  for (const bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "upstream ends first");
    const std::string first = pattern(70000, 1), second = pattern(90000, 2);
    std::string upstreamGot;
    Service service([&](int fd) {
      if (clientFirst) {
        upstreamGot = readToEnd(fd).bytes;  // the client's EOF, passed on
        sendAll(fd, second);
      } else {
        sendAll(fd, first);
        shutdown(fd, SHUT_WR);
        upstreamGot = readToEnd(fd).bytes;
      }
    });
    Listener front;
    Relay relay(1);
    Relayer& relayer = relay.relayer;
    Record& record = relay.record;
    const Client c = connectClient(front);
    take(relayer, c, routeTo({service.port()}));
    std::string clientGot;
    if (clientFirst) {
      sendAll(c.fd, first);
      shutdown(c.fd, SHUT_WR);
      clientGot = readToEnd(c.fd).bytes;
    } else {
      clientGot = readToEnd(c.fd).bytes;  // the upstream's EOF, passed on
      sendAll(c.fd, second);
      shutdown(c.fd, SHUT_WR);
    }
    const std::vector<Ended> ends = record.WaitForEnds(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].how, End::Closed);
    service.Stop();
    EXPECT_TRUE(upstreamGot == (clientFirst ? first : second)) << upstreamGot.size();
    EXPECT_TRUE(clientGot == (clientFirst ? second : first)) << clientGot.size();
    close(c.fd);
  }
}

TEST(Relayer, PassesOnAResetEitherWay) {
  for (const bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "upstream resets");
    int upstreamError = -1;
    Service service([&](int fd) {
      char byte;
      recv(fd, &byte, 1, 0);
      sendAll(fd, "y");
      if (clientResets) {
        upstreamError = readToEnd(fd).error;
      } else {
        recv(fd, &byte, 1, 0);  // the client has had the "y"
        const linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    });
    Listener front;
    Relay relay(1);
    Relayer& relayer = relay.relayer;
    Record& record = relay.record;
    const Client c = connectClient(front);
    take(relayer, c, routeTo({service.port()}));
    // A byte each way first: the relay is under way.
    sendAll(c.fd, "x");
    char byte;
    ASSERT_EQ(recv(c.fd, &byte, 1, 0), 1);
    if (clientResets) {
      CloseWithReset(c.fd);
    } else {
      sendAll(c.fd, "z");
      EXPECT_EQ(readToEnd(c.fd).error, ECONNRESET);
      close(c.fd);
    }
    const std::vector<Ended> ends = record.WaitForEnds(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].how, clientResets ? End::ClientReset : End::UpstreamReset);
    service.Stop();
    if (clientResets) {
      EXPECT_EQ(upstreamError, ECONNRESET);
    }
  }
}

TEST(Relayer, TriesTheNextUpstreamWhenOneRefuses) {
  Listener refusing1(0, false), refusing2(0, false);  // bound, not listening: refused
  Service service(answering("hello"));
  const std::string r1 = "127.0.0.1:" + std::to_string(refusing1.port) + " refused";
  const std::string r2 = "127.0.0.1:" + std::to_string(refusing2.port) + " refused";
  Listener front;
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;

  // The first turn is the refusing one; the next is tried.
  const Client a = connectClient(front);
  take(relayer, a, routeTo({refusing1.port, service.port()}));
  shutdown(a.fd, SHUT_WR);
  EXPECT_EQ(readToEnd(a.fd).bytes, "hello");
  close(a.fd);
  std::vector<Ended> ends = record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::Closed);
  EXPECT_EQ(ends[0].upstream, "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(record.Failures(), std::vector<std::string>{r1});

  // None connects: the client is reset.
  const Client b = connectClient(front);
  take(relayer, b, routeTo({refusing1.port, refusing2.port}));
  EXPECT_EQ(readToEnd(b.fd).error, ECONNRESET);
  close(b.fd);
  ends = record.WaitForEnds(2);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1].how, End::NoUpstream);
  EXPECT_EQ(ends[1].upstream, "");
  EXPECT_EQ(record.Failures(), (std::vector<std::string>{r1, r1, r2}));
}

// A listener whose accept queue is full drops a SYN, so a connect to it waits:
// a connect that never completes, on loopback alone.
struct Blackhole {
  Listener listener{0};
  std::vector<int> queued;
  bool holding = false;

  Blackhole() {
    for (int i = 0; i < 8 && !holding; ++i) holding = holds();
  }
  ~Blackhole() {
    for (const int fd : queued) close(fd);
  }
  // Queues one more connection; true when it did not complete.
  bool holds() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const Upstream u = loopbackUpstream(listener.port);
    connect(fd, reinterpret_cast<const sockaddr*>(&u.address), u.length);
    queued.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 200) == 0;
  }
};

TEST(Relayer, GivesUpAConnectAtTheRoutesTimeout) {
  Blackhole hole;
  ASSERT_TRUE(hole.holding) << "no connect could be made to wait";
  Service service(answering("late"));
  Listener front;
  std::atomic<std::chrono::steady_clock::time_point::rep> failedAt{0};
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  relayer.OnConnectFailed([&](const ConnectFailure& f) {
    EXPECT_EQ(f.reason, "timeout");
    failedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  const auto timeout = 300ms;
  const Client c = connectClient(front);
  const auto taken = std::chrono::steady_clock::now();
  take(relayer, c, routeTo({hole.listener.port, service.port()}, {.connectTimeout = timeout}));
  shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(readToEnd(c.fd).bytes, "late");
  close(c.fd);
  const auto waited =
      std::chrono::steady_clock::duration(failedAt.load()) - taken.time_since_epoch();
  EXPECT_GE(waited, timeout - 10ms);  // the coarse clock's tick
  EXPECT_LE(waited, timeout * 11 / 10 + 100ms);
  EXPECT_EQ(record.WaitForEnds(1).at(0).how, End::Closed);
}

TEST(Relayer, StopsConnectingForAClientThatReset) {
  Blackhole hole;
  ASSERT_TRUE(hole.holding) << "no connect could be made to wait";
  Listener front;
  Relay relay(1);
  const Client c = connectClient(front);
  const auto taken = std::chrono::steady_clock::now();
  take(relay.relayer, c, routeTo({hole.listener.port}, {.connectTimeout = 5s}));
  CloseWithReset(c.fd);
  const std::vector<Ended> ends = relay.record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::ClientReset);
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 2s);
  EXPECT_EQ(relay.record.Failures(), std::vector<std::string>{});
}

TEST(Route, TakesTurnsAndPassesOverAFailedUpstreamForItsRest) {
  std::vector<Upstream> three = {loopbackUpstream(1), loopbackUpstream(2), loopbackUpstream(3)};
  const Route route(std::move(three), HeaderForm::None, 1s, 1s, 10s);
  const Clock::time_point t0{};
  const auto next = [&](Clock::time_point at, int n) {
    std::string order;
    for (int i = 0; i < n; ++i) order += std::to_string(route.Next(at));
    return order;
  };
  EXPECT_EQ(next(t0, 7), "0120120");
  route.Failed(1, t0 + 1s);
  EXPECT_EQ(next(t0 + 2s, 6), "220220");  // 1's turn goes to the next
  EXPECT_EQ(route.Pick(1, 3, t0 + 2s), 2u);
  EXPECT_EQ(route.Pick(1, 1, t0 + 2s), 1u);  // only 1 left: tried all the same
  EXPECT_EQ(next(t0 + 11s, 3), "120");       // rested
  route.Failed(0, t0 + 20s);
  route.Failed(1, t0 + 20s);
  route.Failed(2, t0 + 20s);
  EXPECT_EQ(next(t0 + 21s, 3), "120");  // all failed: none passed over
  route.Connected(2);
  EXPECT_EQ(next(t0 + 21s, 3), "222");
}

std::string addressText(const Upstream& u) {
  char text[INET6_ADDRSTRLEN] = {};
  if (u.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(u.address).sin_addr, text,
              sizeof text);
    return text + std::string(":") +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(u.address).sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(u.address);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

TEST(Resolve, GivesEachAddressItsOwnUpstreamNamedAsWritten) {
  const auto hostPorts = sets::ReadHostPorts("10.0.0.5:5432, [2001:db8::5]:443, localhost:7");
  ASSERT_TRUE(hostPorts.ok());
  const auto route = Resolve(hostPorts.value(), HeaderForm::V2, 3s, 60s);
  ASSERT_TRUE(route.ok()) << route.error();
  const auto& upstreams = route.value()->upstreams();
  ASSERT_GE(upstreams.size(), 3u);
  EXPECT_EQ(upstreams[0].name + " " + addressText(upstreams[0]), "10.0.0.5:5432 10.0.0.5:5432");
  EXPECT_EQ(upstreams[1].name + " " + addressText(upstreams[1]),
            "[2001:db8::5]:443 [2001:db8::5]:443");
  // However many addresses the system gives localhost, each is an upstream.
  for (std::size_t i = 2; i < upstreams.size(); ++i) {
    EXPECT_EQ(upstreams[i].name, "localhost:7");
    EXPECT_TRUE(addressText(upstreams[i]) == "127.0.0.1:7" ||
                addressText(upstreams[i]) == "[::1]:7")
        << addressText(upstreams[i]);
  }
  EXPECT_EQ(route.value()->header(), HeaderForm::V2);
  EXPECT_EQ(route.value()->connectTimeout(), 3s);
  EXPECT_EQ(route.value()->idleTimeout(), 60s);
}

TEST(Resolve, SaysWhichDoesNotResolveAndWhy) {
  // Marked an address, so the resolver is not asked (no network needed) and
  // refuses it as no address.
  const sets::HostPort notAnAddress{"db.internal", 5432, true};
  const auto route = Resolve({notAnAddress}, HeaderForm::None, 1s, 1s);
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error(), "'db.internal:5432' does not resolve: Name or service not known");
}

TEST(Relayer, PassesOverAnUpstreamThatRefusedUntilItsRestIsOver) {
  Listener refusing(0, false);
  Service service(answering("ok"));
  Listener front;
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  const auto rest = 400ms;
  const auto route = routeTo({refusing.port, service.port()}, {.rest = rest});
  const auto relayOne = [&] {
    const Client c = connectClient(front);
    take(relayer, c, route);
    shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(readToEnd(c.fd).bytes, "ok");
    close(c.fd);
  };
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) relayOne();  // turns 0 (refused, then 1), 1, 0 (resting), 1
  ASSERT_LT(std::chrono::steady_clock::now() - started, rest) << "too slow to see the rest";
  EXPECT_EQ(record.Failures().size(), 1u);
  std::this_thread::sleep_until(started + rest + 50ms);
  relayOne();  // turn 0 again, rested: tried and refused
  EXPECT_EQ(record.Failures().size(), 2u);
  EXPECT_EQ(service.accepted(), 5);
}

TEST(Relayer, ResetsBothSidesOfAnIdleConnection) {
  int upstreamError = -1;
  Service service([&](int fd) {
    char byte;
    while (recv(fd, &byte, 1, 0) == 1 && byte != '.') sendAll(fd, "y");
    upstreamError = readToEnd(fd).error;
  });
  Listener front;
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  const auto idle = 300ms;
  const Client c = connectClient(front);
  take(relayer, c, routeTo({service.port()}, {.idleTimeout = idle}));
  // A byte each way every 100 ms for twice the timeout keeps it open.
  const auto started = std::chrono::steady_clock::now();
  char byte;
  while (std::chrono::steady_clock::now() - started < 2 * idle) {
    sendAll(c.fd, "x");
    ASSERT_EQ(recv(c.fd, &byte, 1, 0), 1);
    std::this_thread::sleep_for(100ms);
  }
  sendAll(c.fd, ".");
  const auto lastByte = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(c.fd).error, ECONNRESET);
  const auto waited = std::chrono::steady_clock::now() - lastByte;
  close(c.fd);
  EXPECT_GE(waited, idle - 10ms);
  EXPECT_LE(waited, idle * 11 / 10 + 100ms);
  const std::vector<Ended> ends = record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::IdleTimeout);
  service.Stop();
  EXPECT_EQ(upstreamError, ECONNRESET);
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t sysctlMax(const char* path) {
  std::ifstream f(path);
  std::size_t low = 0, initial = 0, high = 0;
  f >> low >> initial >> high;
  return high;
}

// An upstream that reads nothing for a while: the client's sending stops,
// held back by the kernel's buffers and one pipe, none of it in the process.
TEST(Relayer, HoldsAFastSenderBackWhileItsReceiverIsSlow) {
  std::atomic<bool> drain{false};
  std::atomic<std::size_t> upstreamGot{0};
  Service service([&](int fd) {
    while (!drain.load()) std::this_thread::sleep_for(5ms);
    upstreamGot.store(readToEnd(fd).bytes.size());
  });
  Listener front;
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  const Client c = connectClient(front);
  take(relayer, c, routeTo({service.port()}));
  const std::size_t residentBefore = residentBytes();
  fcntl(c.fd, F_SETFL, O_NONBLOCK);
  const std::string chunk = pattern(1 << 16, 3);
  std::size_t sent = 0;
  for (;;) {
    const ssize_t n = send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{c.fd, POLLOUT, 0};
    if (poll(&p, 1, 300) == 0) break;  // stalled
    ASSERT_LT(sent, std::size_t{1} << 30) << "never held back";
  }
  // What may be in flight: two sockets' send buffers and two receive
  // buffers at their most, and a pipe of at most 1 MiB.
  const std::size_t bound = 2 * sysctlMax("/proc/sys/net/ipv4/tcp_wmem") +
                            2 * sysctlMax("/proc/sys/net/ipv4/tcp_rmem") + (1 << 20);
  EXPECT_LE(sent, bound);
  EXPECT_LT(residentBytes(), residentBefore + (4 << 20));
  drain.store(true);
  shutdown(c.fd, SHUT_WR);
  const std::vector<Ended> ends = record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::Closed);
  EXPECT_EQ(ends[0].fromClient, sent);
  close(c.fd);
}

TEST(Relayer, SendsThePROXYHeaderFirst) {
  struct Row {
    HeaderForm form;
    bool named;  // the Handoff names the connection; else the socket does
  };
  const Row rows[] = {{HeaderForm::V1, false},
                      {HeaderForm::V2, false},
                      {HeaderForm::V1, true},
                      {HeaderForm::V2, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE((row.form == HeaderForm::V1 ? "v1" : "v2") +
                 std::string(row.named ? ", named" : ""));
    std::string upstreamGot;
    Service service([&](int fd) { upstreamGot = readToEnd(fd).bytes; });
    Listener front;
    Relay relay(1);
    Relayer& relayer = relay.relayer;
    Record& record = relay.record;
    const Client c = connectClient(front);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&peer), &length);
    Handoff h;
    h.fd = c.accepted;
    h.route = routeTo({service.port()}, {.header = row.form});
    if (row.named) {
      h.names = proxy::Addresses{*sets::ParseAddress("2001:db8::7"), 51324,
                                 *sets::ParseAddress("192.0.2.1"), 443};
    }
    relayer.Take(std::move(h));
    const std::string request = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nhello";  // not a header here
    sendAll(c.fd, request);
    shutdown(c.fd, SHUT_WR);
    readToEnd(c.fd);
    close(c.fd);
    ASSERT_EQ(record.WaitForEnds(1).size(), 1u);
    service.Stop();
    const proxy::Result r = proxy::Read(upstreamGot);
    ASSERT_EQ(r.status, proxy::Status::Done) << r.why;
    EXPECT_EQ(r.header.version, row.form == HeaderForm::V1 ? 1 : 2);
    EXPECT_EQ(upstreamGot.substr(r.header.length), request);
    if (row.named) {
      EXPECT_TRUE(r.header.source.ipv6);
      EXPECT_EQ(r.header.sourcePort, 51324);
      EXPECT_EQ(r.header.destinationPort, 443);
    } else {
      EXPECT_FALSE(r.header.source.ipv6);
      EXPECT_EQ(static_cast<std::uint32_t>(r.header.source.bits), INADDR_LOOPBACK);
      EXPECT_EQ(r.header.sourcePort, ntohs(peer.sin_port));
      EXPECT_EQ(r.header.destinationPort, front.port);
    }
    EXPECT_EQ(record.WaitForEnds(1)[0].fromClient, request.size());  // the header not counted
  }
}

// A loop that a serving thread drives: it relays while the thread turns it
// at its descriptor's events and at the waits Turn gives (an idle timeout
// with no event to wake for), and goes on alone once given up.
TEST(Relayer, RelaysOnALoopItsDriverTurnsAndGoesOnWhenGivenUp) {
  const std::string up = pattern((2 << 20) + 5, 1), down = pattern(3 << 20, 2);
  std::string gotUp;
  Service bulkService([&](int fd) {
    std::thread sender([&, fd] {
      sendAll(fd, down);
      shutdown(fd, SHUT_WR);
    });
    gotUp = readToEnd(fd).bytes;
    sender.join();
  });
  Service silent([](int fd) { readToEnd(fd); });
  Listener front;
  Relay relay(1);
  const Client bulk = connectClient(front), idle = connectClient(front),
               kept = connectClient(front);
  ASSERT_GE(kept.accepted, 0);
  int giveUp[2];
  ASSERT_EQ(pipe2(giveUp, O_CLOEXEC), 0);
  std::thread driver([&] {
    const auto local = relay.relayer.Attach();
    const auto hand = [&](const Client& c, std::shared_ptr<const Route> route, const char* name) {
      Handoff h;
      h.fd = c.accepted;
      h.route = std::move(route);
      h.client = name;
      local->Take(std::move(h));
    };
    hand(bulk, routeTo({bulkService.port()}), "bulk");
    hand(idle, routeTo({silent.port()}, {.idleTimeout = 200ms}), "idle");
    hand(kept, routeTo({silent.port()}), "kept");
    for (;;) {
      const auto wait = local->Turn();
      pollfd p[2] = {{local->fd(), POLLIN, 0}, {giveUp[0], POLLIN, 0}};
      poll(p, 2, wait ? static_cast<int>(wait->count()) : -1);
      if (p[1].revents != 0) return;
    }
  });
  std::thread sender([&] {
    sendAll(bulk.fd, up);
    shutdown(bulk.fd, SHUT_WR);
  });
  EXPECT_TRUE(readToEnd(bulk.fd).bytes == down);
  sender.join();
  EXPECT_EQ(readToEnd(idle.fd).error, ECONNRESET);
  // Given up with `kept` still relayed: it goes on without its driver.
  ASSERT_EQ(write(giveUp[1], "x", 1), 1);
  driver.join();
  ASSERT_TRUE(sendAll(kept.fd, "after"));
  shutdown(kept.fd, SHUT_WR);
  EXPECT_EQ(readToEnd(kept.fd).error, 0);
  const std::vector<Ended> ends = relay.record.WaitForEnds(3);
  ASSERT_EQ(ends.size(), 3u);
  std::vector<std::string> told;
  for (const Ended& e : ends) {
    told.push_back(e.client + " " + std::string(EndName(e.how)) + " " +
                   std::to_string(e.fromClient));
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"bulk closed " + std::to_string(up.size()),
                                            "idle idle-timeout 0", "kept closed 5"}));
  bulkService.Stop();
  EXPECT_TRUE(gotUp == up) << "the upstream got " << gotUp.size() << " bytes";
  for (const int fd : {bulk.fd, idle.fd, kept.fd, giveUp[0], giveUp[1]}) close(fd);
}

TEST(Relayer, DrainsWhatEndsInTimeAndCutsTheRest) {
  Service service([](int fd) { readToEnd(fd); });
  Listener front;
  Relay relay(2);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  const Client ending = connectClient(front), staying = connectClient(front);
  take(relayer, ending, routeTo({service.port()}), "ending");
  take(relayer, staying, routeTo({service.port()}), "staying");
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    close(ending.fd);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(relayer.Drain(600ms), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  closer.join();
  EXPECT_EQ(relayer.InFlight(), 0u);
  EXPECT_EQ(readToEnd(staying.fd).error, ECONNRESET);
  close(staying.fd);
  // Taken after the drain: cut at once.
  const Client late = connectClient(front);
  take(relayer, late, routeTo({service.port()}), "late");
  EXPECT_EQ(readToEnd(late.fd).error, ECONNRESET);
  close(late.fd);
  const std::vector<Ended> ends = record.WaitForEnds(3);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].client + " " + std::string(EndName(ends[0].how)), "ending closed");
  EXPECT_EQ(ends[1].client + " " + std::string(EndName(ends[1].how)), "staying cut");
  EXPECT_EQ(ends[2].client + " " + std::string(EndName(ends[2].how)), "late cut");
}

TEST(Relayer, ResetsTheClientWhenNoDescriptorIsLeft) {
  Service a(answering("a")), b(answering("b"));
  Listener front;
  Relay relay(1);
  Relayer& relayer = relay.relayer;
  Record& record = relay.record;
  const auto route = routeTo({a.port(), b.port()});
  const Client starved = connectClient(front);
  // Connected before the limit, for after it.
  const Client first = connectClient(front);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  {
    // The lowest free descriptor is the limit: no socket() can succeed.
    const int lowest = dup(0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    take(relayer, starved, route);
    const int error = readToEnd(starved.fd).error;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(error, ECONNRESET);
  }
  close(starved.fd);
  const std::vector<Ended> ends = record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::NoUpstream);
  EXPECT_EQ(record.Failures(), std::vector<std::string>{"127.0.0.1:" + std::to_string(a.port()) +
                                                        " Too many open files"});
  // Turns 1 and 2: b, then a, not passed over.
  std::string answers;
  for (const Client& c : {first, connectClient(front)}) {
    take(relayer, c, route);
    shutdown(c.fd, SHUT_WR);
    answers += readToEnd(c.fd).bytes;
    close(c.fd);
  }
  EXPECT_EQ(answers, "ba");
}

double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// No descriptor left for a pipe when bytes arrive: the direction waits,
// without spinning, and its bytes go on once a pipe can be made.
TEST(Relayer, WaitsForAPipeWithoutLosingBytes) {
  // The answer comes first and the client does not read it yet: that
  // direction holds the loop's one pipe, full.
  const std::string answer = pattern(16 << 20, 8), request = pattern(300000, 9);
  std::string upstreamGot;
  Service service([&](int fd) {
    sendAll(fd, answer);
    upstreamGot = readToEnd(fd).bytes;
  });
  Listener front;
  Relay relay(1);
  const Client c = connectClient(front);
  // Small buffers between the relayer and the client: the pipe fills.
  const int small = 65536;
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(c.accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  take(relay.relayer, c, routeTo({service.port()}));
  pollfd p{c.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // The lowest free descriptor as the limit: no pipe can be made for the
  // request.
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest = dup(0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const double cpuBefore = cpuSeconds();
  std::thread sender([&] {
    sendAll(c.fd, request);
    shutdown(c.fd, SHUT_WR);
  });
  std::this_thread::sleep_for(300ms);
  const double spent = cpuSeconds() - cpuBefore;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, 0.15) << "busy while waiting for a pipe";
  const std::string clientGot = readToEnd(c.fd).bytes;
  sender.join();
  close(c.fd);
  const std::vector<Ended> ends = relay.record.WaitForEnds(1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].how, End::Closed);
  service.Stop();
  EXPECT_TRUE(upstreamGot == request) << upstreamGot.size();
  EXPECT_TRUE(clientGot == answer) << clientGot.size();
}

}  // namespace
}  // namespace qel::relay
