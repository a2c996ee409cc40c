// Relaying through the Relayer against the same exchanges made straight to
// the service, over loopback, in one run:
//   Connection: a short exchange ("hello" up, "world" back, both sides
//     closed), one connection at a time; `us` per connection relayed,
//     `direct_us` without the relay, `ratio` = us / direct_us.
//   Transfer: 256 MiB from the client to the service on one connection;
//     `MiB_s` relayed, `direct_MiB_s`, `ratio` = relayed time / direct time.
// Times are wall-clock: the relay's work happens on threads of its own, and
// what a client sees is its latency and throughput. On a shared machine, run
// it when the machine is quiet, and read the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/relayer.hpp"

namespace {

using namespace qel::relay;
using WallClock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    std::abort();
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void drain(int fd) {
  static thread_local char buffer[1 << 16];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The service: reads each connection to its end, answers "world", closes.
class Service {
 public:
  Service() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        drain(c);
        if (write(c, "world", 5) != 5) std::abort();
        close(c);
      }
    });
  }
  ~Service() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The relay in front of the service: a listener whose connections are taken.
struct Front {
  int fd = -1, port = 0;
  Relayer relayer{1};
  std::shared_ptr<const Route> route;

  explicit Front(int upstreamPort) {
    fd = listenLoopback(port);
    Upstream u;
    u.name = "service";
    auto& a = reinterpret_cast<sockaddr_in&>(u.address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u.length = sizeof a;
    route = std::make_shared<Route>(std::vector<Upstream>{u}, HeaderForm::None,
                                    std::chrono::seconds(5), std::chrono::seconds(60));
  }
  ~Front() { close(fd); }

  // The accepted end of the client's connection, handed to the relayer.
  void takeNext() {
    Handoff h;
    h.fd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    h.route = route;
    h.client = "bench";
    relayer.Take(std::move(h));
  }
};

// Seconds for one exchange to `port` of `size` bytes up ("hello" when 0),
// the answer read to its end. `relay`: take the connection on the way.
double exchange(int port, Front* relay, std::size_t size) {
  static const std::string chunk(1 << 20, 'x');
  const auto begin = WallClock::now();
  const int fd = connectLoopback(port);
  if (relay != nullptr) relay->takeNext();
  if (size == 0) {
    if (write(fd, "hello", 5) != 5) std::abort();
  }
  for (std::size_t left = size; left > 0;) {
    const ssize_t n = write(fd, chunk.data(), std::min(left, chunk.size()));
    if (n <= 0) std::abort();
    left -= static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  drain(fd);
  close(fd);
  return std::chrono::duration<double>(WallClock::now() - begin).count();
}

void BM_Connection(benchmark::State& state) {
  constexpr int kConnections = 500;
  Service service;
  Front front(service.port());
  double relayed = 0, direct = 0;
  for (auto _ : state) {
    double s = 0;
    for (int i = 0; i < kConnections; ++i) {
      s += exchange(front.port, &front, 0);
      direct += exchange(service.port(), nullptr, 0);
    }
    relayed += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations()) * kConnections;
  state.counters["us"] = relayed / n * 1e6;
  state.counters["direct_us"] = direct / n * 1e6;
  state.counters["ratio"] = relayed / direct;
}
BENCHMARK(BM_Connection)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_Transfer(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  Service service;
  Front front(service.port());
  double relayed = 0, direct = 0;
  for (auto _ : state) {
    const double s = exchange(front.port, &front, kBytes);
    direct += exchange(service.port(), nullptr, kBytes);
    relayed += s;
    state.SetIterationTime(s);
  }
  const double mib = static_cast<double>(state.iterations()) * (kBytes >> 20);
  state.counters["MiB_s"] = mib / relayed;
  state.counters["direct_MiB_s"] = mib / direct;
  state.counters["ratio"] = relayed / direct;
}
BENCHMARK(BM_Transfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
