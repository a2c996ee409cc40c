// Relaying through the Relayer against the same exchanges made straight to
// the service, over loopback, in one run, and against two minimal relays
// through io_uring (bench/ring_relay.hpp: splice, and provided buffers):
//   Connection: a short exchange (64 bytes up, 64 back, both sides closed),
//     one connection at a time; `us` per connection relayed, `direct_us`
//     without the relay, `ratio` = us / direct_us.
//   Transfer: 256 MiB from the client to the service on one connection;
//     `MiB_s` relayed, `direct_MiB_s`, `ratio` = relayed time / direct time.
// Times are wall-clock: what a client sees is its latency and throughput. On
// a machine with few cores they say little of what relaying costs, so each
// also gives CPU time. `relay_cpu_us` and `relay_cpu_s_GiB` are the relay's
// own: its threads' (io_uring's workers and the softirq work charged to them
// included; the process's CPU time less the client's and the service's
// threads') and the accept and Take on the caller. Over loopback the client
// and the service stand for other hosts, so this is what a relaying host
// pays. `cpu_us` and `cpu_s_GiB` are what relaying adds to the whole
// process's CPU time against the same exchanges made direct: they count how
// relaying changes the ends' work too. On a shared machine, run it when the
// machine is quiet, and read the ratios and the medians of several runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ring_relay.hpp"
#include "relay/relayer.hpp"

namespace {

using namespace qel::relay;
using qel::bench::RingRelay;
using WallClock = std::chrono::steady_clock;

constexpr std::size_t kShort = 64;  // bytes each way in a short exchange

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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void drain(int fd) {
  static thread_local char buffer[1 << 16];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

double seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The service: reads each connection to its end, answers kShort bytes, closes.
class Service {
 public:
  Service() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      const std::string answer(kShort, 'w');
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        drain(c);
        if (write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
          std::abort();
        }
        close(c);
      }
    });
    if (pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) std::abort();
  }
  ~Service() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  clockid_t clock() const { return clock_; }

 private:
  int fd_ = -1, port_ = 0;
  clockid_t clock_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Which relay a benchmark measures.
enum class Kind { Epoll, RingSplice, RingBuffers };

// The relay in front of the service: a listener whose connections are taken.
struct Front {
  int fd = -1, port = 0;
  std::unique_ptr<Relayer> relayer;
  std::unique_ptr<RingRelay> ring;
  std::shared_ptr<const Route> route;
  double takeCpu = 0;  // the caller's CPU seconds in takeNext

  Front(Kind kind, int upstreamPort) {
    fd = listenLoopback(port);
    if (kind != Kind::Epoll) {
      const auto form =
          kind == Kind::RingSplice ? RingRelay::Form::Splice : RingRelay::Form::Buffers;
      ring = std::make_unique<RingRelay>(form, loopback(upstreamPort));
      return;
    }
    Upstream u;
    u.name = "service";
    reinterpret_cast<sockaddr_in&>(u.address) = loopback(upstreamPort);
    u.length = sizeof(sockaddr_in);
    route = std::make_shared<Route>(std::vector<Upstream>{u}, HeaderForm::None,
                                    std::chrono::seconds(5), std::chrono::seconds(60));
    relayer = std::make_unique<Relayer>(1);
  }
  ~Front() { close(fd); }

  // The accepted end of the client's connection, handed to the relay.
  void takeNext() {
    const double begin = seconds(CLOCK_THREAD_CPUTIME_ID);
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (ring != nullptr) {
      ring->Take(c);
    } else {
      Handoff h;
      h.fd = c;
      h.route = route;
      h.client = "bench";
      relayer->Take(std::move(h));
    }
    takeCpu += seconds(CLOCK_THREAD_CPUTIME_ID) - begin;
  }
  // Waits until the relay has closed every connection it was given.
  void settle() const {
    while ((ring != nullptr ? ring->InFlight() : relayer->InFlight()) > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
};

// Seconds for one exchange to `port` of `size` bytes up (kShort when 0), the
// answer read to its end. `relay`: take the connection on the way.
double exchange(int port, Front* relay, std::size_t size) {
  static const std::string chunk(1 << 20, 'x');
  const auto begin = WallClock::now();
  const int fd = connectLoopback(port);
  if (relay != nullptr) relay->takeNext();
  if (size == 0) {
    if (write(fd, chunk.data(), kShort) != static_cast<ssize_t>(kShort)) std::abort();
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

// CPU seconds of the whole process and of the client's and the service's
// threads, read at once.
struct Cpu {
  double process, client, service;
  explicit Cpu(const Service& s)
      : process(seconds(CLOCK_PROCESS_CPUTIME_ID)),
        client(seconds(CLOCK_THREAD_CPUTIME_ID)),
        service(seconds(s.clock())) {}
  // The relay's threads' since `from`: the process's less the two others'.
  double relayThreadsSince(const Cpu& from) const {
    return (process - from.process) - (client - from.client) - (service - from.service);
  }
};

// `count` exchanges of `size` bytes relayed, then as many direct, each batch
// waited out; adds their wall, CPU and relay threads' CPU seconds.
struct Totals {
  double wall = 0, cpu = 0, relayCpu = 0, directWall = 0, directCpu = 0;
  double run(Front& front, const Service& service, int count, std::size_t size) {
    const Cpu a(service);
    const double take = front.takeCpu;
    double s = 0;
    for (int i = 0; i < count; ++i) s += exchange(front.port, &front, size);
    front.settle();
    const Cpu b(service);
    for (int i = 0; i < count; ++i) directWall += exchange(service.port(), nullptr, size);
    const Cpu c(service);
    wall += s;
    cpu += b.process - a.process;
    relayCpu += b.relayThreadsSince(a) + (front.takeCpu - take);
    directCpu += c.process - b.process;
    return s;
  }
};

void BM_Connection(benchmark::State& state, Kind kind) {
  constexpr int kConnections = 500;
  Service service;
  Front front(kind, service.port());
  Totals t;
  for (auto _ : state) state.SetIterationTime(t.run(front, service, kConnections, 0));
  const double n = static_cast<double>(state.iterations()) * kConnections;
  state.counters["us"] = t.wall / n * 1e6;
  state.counters["direct_us"] = t.directWall / n * 1e6;
  state.counters["ratio"] = t.wall / t.directWall;
  state.counters["cpu_us"] = (t.cpu - t.directCpu) / n * 1e6;
  state.counters["relay_cpu_us"] = t.relayCpu / n * 1e6;
}

void BM_Transfer(benchmark::State& state, Kind kind) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  Service service;
  Front front(kind, service.port());
  Totals t;
  for (auto _ : state) state.SetIterationTime(t.run(front, service, 1, kBytes));
  const double mib = static_cast<double>(state.iterations()) * (kBytes >> 20);
  state.counters["MiB_s"] = mib / t.wall;
  state.counters["direct_MiB_s"] = mib / t.directWall;
  state.counters["ratio"] = t.wall / t.directWall;
  state.counters["cpu_s_GiB"] = (t.cpu - t.directCpu) / (mib / 1024);
  state.counters["relay_cpu_s_GiB"] = t.relayCpu / (mib / 1024);
}

#define QEL_RELAY_BENCH(function, iterations)                  \
  BENCHMARK_CAPTURE(function, epoll, Kind::Epoll)              \
      ->UseManualTime()                                        \
      ->Unit(benchmark::kMillisecond)                          \
      ->Iterations(iterations)                                 \
      ->Repetitions(5)                                         \
      ->ReportAggregatesOnly(true);                            \
  BENCHMARK_CAPTURE(function, ring_splice, Kind::RingSplice)   \
      ->UseManualTime()                                        \
      ->Unit(benchmark::kMillisecond)                          \
      ->Iterations(iterations)                                 \
      ->Repetitions(5)                                         \
      ->ReportAggregatesOnly(true);                            \
  BENCHMARK_CAPTURE(function, ring_buffers, Kind::RingBuffers) \
      ->UseManualTime()                                        \
      ->Unit(benchmark::kMillisecond)                          \
      ->Iterations(iterations)                                 \
      ->Repetitions(5)                                         \
      ->ReportAggregatesOnly(true)

QEL_RELAY_BENCH(BM_Connection, 4);
QEL_RELAY_BENCH(BM_Transfer, 3);

}  // namespace

BENCHMARK_MAIN();
