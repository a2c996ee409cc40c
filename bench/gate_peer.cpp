// gate_peer: both ends of a relayed connection, for bench/gate_bench.sh, which
// puts a proxy (HAProxy, nginx, `qel run` with @upstream) between them.
//
//   gate_peer upstream echo PORT          the service behind the proxy
//   gate_peer upstream bulk PORT
//   gate_peer client bulk BYTES HOST:PORT  the load in front of it
//   gate_peer client short [-n M] [-c N] [--rate R] [--size B] HOST:PORT
//   gate_peer client idle [-n M] [-c N] HOST:PORT
//   gate_peer floor PORT UPSTREAM_PORT     a relay that does the least
//
// upstream echo sends back what it reads; once the peer has ended its sending
// and all is sent back, it closes. upstream bulk sends, on every connection,
// as many bytes as the client's first 8 ask for while it reads everything the
// peer sends, ends its sending once they are out, closes at the peer's end,
// and prints one line per connection:
//   bulk received=R received_sum=H sent=S sent_sum=H
//
// client bulk is one connection moving BYTES each way at once: it sends BYTES
// while reading until the end of stream, and prints the same four figures;
// the script compares each side's sent_sum with the other's received_sum.
// Both sides send the same pseudo-random pattern (a prime length, so a chunk
// lost or repeated at any size shows in the sum) and sum what they send and
// what they read with a four-lane word hash that keeps up with loopback.
//
// client short keeps at most N connections in flight and, with --rate, starts
// R a second, evenly spaced: each sends B bytes (its own), reads exactly
// those B back, and closes (a FIN: the client closes first, so the TIME_WAIT
// entries stay on the connecting sides, which loopback may reuse at once).
//
// client idle opens M connections (N connecting at a time), each sending one
// byte and waiting for its echo, so that every one is relayed end to end;
// then prints "ready conns=M" and holds them open until SIGTERM, when it
// resets them all.
//
// floor is the least a relay can do for the short test, the floor under any
// proxy's figure there: one thread, one epoll, each event once (edge
// triggered), and per connection only accept4, socket, connect, two
// registrations, a recv and a send each way, the reads that meet the ends, a
// shutdown and two closes; it logs a line per connection ("[ACCEPT]
// Connection from ADDR:PORT") through a 64 KiB stdio buffer, as the proxies
// do. No timeouts, no limits, no error handling beyond closing, and a
// message is assumed to fit the socket's buffer (a send that cannot take it
// whole ends the connection): a floor for short exchanges, not a relay.
//
// Every client prints a line beginning with "result " (key=value pairs).
// Exit status: 0 all good, 1 a wrong byte or count, 2 a failed connection
// (refused, reset, timed out), 64 bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;       // the most one send or recv moves
constexpr std::size_t kPatternLength = 1048573;  // a prime: no chunk size divides it

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "gate_peer: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage(const char* msg) {
  if (msg) std::fprintf(stderr, "gate_peer: %s\n", msg);
  std::fputs(
      "usage: gate_peer upstream echo PORT\n"
      "       gate_peer upstream bulk PORT\n"
      "       gate_peer client bulk BYTES HOST:PORT\n"
      "       gate_peer client short [-n M] [-c N] [--rate R] [--size B] HOST:PORT\n"
      "       gate_peer client idle [-n M] [-c N] HOST:PORT\n"
      "       gate_peer floor PORT UPSTREAM_PORT\n",
      stderr);
  std::exit(64);
}

template <typename T>
T number(std::string_view text, const char* what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage(what);
  return value;
}

// CPU seconds (user + system) this process has used so far.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

volatile std::sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The bytes a bulk sender sends: its pattern, from position 0 on, over and
// over; the upstream's and the client's differ, so that bytes sent back the
// way they came never pass for the other side's. Stored with its first kChunk
// bytes repeated at the end, so that a send of up to kChunk bytes from any
// position is one contiguous span.
std::vector<char> makePattern(std::uint64_t seed) {
  std::vector<char> b(kPatternLength + kChunk);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < kPatternLength; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<char>(x >> 32);
  }
  std::copy_n(b.begin(), kChunk, b.begin() + kPatternLength);
  return b;
}

// A hash of a byte stream that does not depend on how the stream was cut into
// reads: four independent lanes of 64-bit words (so the multiplies overlap),
// the bytes short of a whole 32-byte block kept for the next call.
class StreamSum {
 public:
  void add(const char* p, std::size_t n) {
    count_ += n;
    if (held_ > 0) {
      // The block begun by an earlier call is completed first; if these
      // bytes do not complete it, they only join it.
      const std::size_t take = std::min(n, sizeof block_ - held_);
      std::memcpy(block_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < sizeof block_) return;
      mixBlock(block_);
      held_ = 0;
    }
    for (; n >= sizeof block_; p += sizeof block_, n -= sizeof block_) mixBlock(p);
    std::memcpy(block_, p, n);
    held_ = n;
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t digest() const {
    std::uint64_t h = count_;
    for (std::uint64_t l : lane_) h = (h ^ l) * kPrime;
    for (std::size_t i = 0; i < held_; ++i)
      h = (h ^ static_cast<unsigned char>(block_[i])) * kPrime;
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3u;
  void mixBlock(const char* p) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    for (int i = 0; i < 4; ++i) lane_[i] = (lane_[i] ^ w[i]) * kPrime;
  }
  std::uint64_t lane_[4] = {0xcbf29ce484222325u, 0x84222325cbf29ce4u, 0x1b3cbf29ce484222u,
                            0x4222325cbf29ce48u};
  char block_[32] = {};
  std::size_t held_ = 0;
  std::uint64_t count_ = 0;
};

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Both directions of a bulk transfer on a non-blocking socket. The client's
// stream begins with 8 bytes (little-endian) saying how many bytes it wants
// back; then each side sends its pattern (and ends its sending once it is
// out) while summing what it reads until the peer's end. The 8 bytes are in
// neither side's counts nor sums.
struct Bulk {
  const std::vector<char>* pattern = nullptr;  // from makePattern
  int fd = -1;
  std::uint64_t toSend = 0;
  bool client = false;  // sends the 8 bytes; else reads them first
  unsigned char head[8] = {};
  std::size_t headDone = 0;  // of the 8 bytes, sent or read
  StreamSum sent, received;
  bool sendDone = false, readDone = false;
  int error = 0;

  bool done() const { return error != 0 || (sendDone && readDone); }

  // Moves what the socket takes and gives now, until neither moves (edge
  // triggered: both directions are left at EAGAIN, or done).
  void pump(std::vector<char>& buf) {
    const std::vector<char>& pat = *pattern;
    if (client && headDone == 0) {
      for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(toSend >> (8 * i));
    }
    bool moved = true;
    while (moved && !done()) {
      moved = false;
      if (!sendDone && (client || headDone == sizeof head)) {
        const std::uint64_t left = toSend - sent.count();
        const bool heading = client && headDone < sizeof head;
        if (left == 0 && !heading) {
          shutdown(fd, SHUT_WR);
          sendDone = true;
        } else {
          const std::size_t at = sent.count() % kPatternLength;
          const char* from =
              heading ? reinterpret_cast<const char*>(head) + headDone : pat.data() + at;
          const std::size_t len =
              heading ? sizeof head - headDone
                      : static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
          const ssize_t n = ::send(fd, from, len, MSG_NOSIGNAL);
          if (n > 0) {
            if (heading) {
              headDone += static_cast<std::size_t>(n);
            } else {
              sent.add(from, static_cast<std::size_t>(n));
            }
            moved = true;
          } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) {
            error = errno;
          }
        }
      }
      if (!readDone && error == 0) {
        const bool heading = !client && headDone < sizeof head;
        char* into = heading ? reinterpret_cast<char*>(head) + headDone : buf.data();
        const ssize_t n = ::recv(fd, into, heading ? sizeof head - headDone : buf.size(), 0);
        if (n > 0) {
          if (heading) {
            headDone += static_cast<std::size_t>(n);
            if (headDone == sizeof head) {
              for (int i = 0; i < 8; ++i) toSend |= static_cast<std::uint64_t>(head[i]) << (8 * i);
            }
          } else {
            received.add(buf.data(), static_cast<std::size_t>(n));
          }
          moved = true;
        } else if (n == 0) {
          readDone = true;
          if (heading) sendDone = true;  // never asked for anything
        } else if (errno != EAGAIN && errno != EINTR) {
          error = errno;
        }
      }
    }
  }

  void print(const char* prefix) const {
    std::printf("%sreceived=%llu received_sum=%016llx sent=%llu sent_sum=%016llx", prefix,
                static_cast<unsigned long long>(received.count()),
                static_cast<unsigned long long>(received.digest()),
                static_cast<unsigned long long>(sent.count()),
                static_cast<unsigned long long>(sent.digest()));
  }
};

// ---- The upstream service ------------------------------------------------------

int listenOn(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 and IPv6 both
  // Every address, IPv4 and IPv6, since a proxy may reach it either way; the
  // script only ever connects over loopback.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(fd, 4096) != 0) die("listen");
  return fd;
}

struct EchoConn {
  std::string pending;  // read and not yet sent back
  bool peerDone = false;
};

int serveUpstream(bool bulk, int port) {
  const int lfd = listenOn(port);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  const std::vector<char> pat = bulk ? makePattern(0x9e3779b97f4a7c15u) : std::vector<char>();
  std::unordered_map<int, std::unique_ptr<Bulk>> bulks;
  std::unordered_map<int, EchoConn> echoes;
  std::vector<char> buf(kChunk);
  std::vector<epoll_event> events(1024);
  std::printf("listening port=%d\n", port);
  std::fflush(stdout);
  auto finish = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    bulks.erase(fd);
    echoes.erase(fd);
  };
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == lfd) {
        for (;;) {
          const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          if (bulk) {
            auto b = std::make_unique<Bulk>();
            b->pattern = &pat;
            b->fd = c;
            bulks[c] = std::move(b);
          } else {
            echoes[c];
          }
        }
        continue;
      }
      if (bulk) {
        auto it = bulks.find(fd);
        if (it == bulks.end()) continue;
        Bulk& b = *it->second;
        b.pump(buf);
        if (b.done()) {
          b.print("bulk ");
          std::printf(" error=%d\n", b.error);
          std::fflush(stdout);
          finish(fd);
        }
        continue;
      }
      auto it = echoes.find(fd);
      if (it == echoes.end()) continue;
      EchoConn& e = it->second;
      bool failed = false;
      while (!e.peerDone) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          e.pending.append(buf.data(), static_cast<std::size_t>(r));
        } else if (r == 0) {
          e.peerDone = true;
        } else {
          failed = errno != EAGAIN && errno != EINTR;
          break;
        }
      }
      while (!failed && !e.pending.empty()) {
        const ssize_t w = ::send(fd, e.pending.data(), e.pending.size(), MSG_NOSIGNAL);
        if (w > 0) {
          e.pending.erase(0, static_cast<std::size_t>(w));
        } else {
          failed = errno != EAGAIN && errno != EINTR;
          break;
        }
      }
      if (failed || (e.peerDone && e.pending.empty())) finish(fd);
    }
  }
}

// ---- The clients -----------------------------------------------------------------

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Target parseTarget(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) usage("target must be HOST:PORT");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto port = htons(number<std::uint16_t>(text.substr(colon + 1), "bad port"));
  Target t;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    t.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    t.len = sizeof(sockaddr_in6);
  } else {
    usage("HOST must be a numeric address");
  }
  return t;
}

// A non-blocking socket with its connect under way (or done); -1 with errno.
int startConnect(const Target& t) {
  const int fd = socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0 || errno == EINPROGRESS)
    return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

int clientBulk(std::uint64_t bytes, const Target& t) {
  const std::vector<char> pat = makePattern(0xd1b54a32d192ed03u);
  const std::uint64_t start = nowNs();
  Bulk b;
  b.pattern = &pat;
  b.fd = startConnect(t);
  if (b.fd < 0) die("connect");
  b.toSend = bytes;
  b.client = true;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  epoll_ctl(ep, EPOLL_CTL_ADD, b.fd, &ev);
  std::vector<char> buf(kChunk);
  while (!b.done()) {
    epoll_event got{};
    const int n = epoll_wait(ep, &got, 1, 30000);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    if (n == 0) {
      b.error = ETIMEDOUT;
      break;
    }
    b.pump(buf);
  }
  const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  b.print("result mode=bulk ");
  std::printf(" elapsed_s=%.3f mib_per_s_each_way=%.1f cpu_s=%.3f error=%s\n", elapsed,
              static_cast<double>(b.received.count()) / (1 << 20) / elapsed, cpuSeconds(),
              b.error ? std::strerror(b.error) : "none");
  if (b.error) return 2;
  return b.sent.count() == bytes && b.received.count() == bytes ? 0 : 1;
}

// Short and idle connections: slots, each one connection at a time.
struct Slot {
  int fd = -1;
  std::uint64_t startNs = 0;
  std::string sentBytes;
  std::size_t received = 0;
  bool sent = false;
};

class ManyClient {
 public:
  ManyClient(const Target& t, bool idle, std::uint64_t total, int concurrency, double rate,
             std::size_t size)
      : target_(t),
        idle_(idle),
        total_(total),
        rate_(rate),
        size_(idle ? 1 : size),
        slots_(static_cast<std::size_t>(concurrency)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
  }

  int run() {
    start_ = nowNs();
    for (std::size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
    std::vector<epoll_event> events(slots_.size());
    std::vector<char> buf(4096);
    while (done_ < total_ && !stopping) {
      const std::uint64_t now = nowNs();
      while (!free_.empty() && started_ < total_ && due() <= now) {
        const std::size_t i = free_.back();
        free_.pop_back();
        launch(i);
      }
      // Paced: sleep until the next start is due, to the nanosecond (a
      // millisecond's rounding would make the loop spin at 5,000 a second).
      std::uint64_t waitNs = 100000000u;
      if (!free_.empty() && started_ < total_) {
        const std::uint64_t d = due(), t = nowNs();
        waitNs = std::min(waitNs, d > t ? d - t : 0);
      }
      const timespec wait{static_cast<time_t>(waitNs / 1000000000u),
                          static_cast<long>(waitNs % 1000000000u)};
      const int n =
          epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
      if (n < 0 && errno != EINTR) die("epoll_pwait2");
      for (int k = 0; k < n; ++k) onEvent(events[k].data.u32, events[k].events, buf);
      sweep();
    }
    const double elapsed = static_cast<double>(nowNs() - start_) / 1e9;
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) return 0.0;
      return static_cast<double>(latencies_[static_cast<std::size_t>(
                 p * static_cast<double>(latencies_.size() - 1))]) /
             1e3;
    };
    if (idle_ && !stopping && wrong_ == 0 && errors_ == 0) {
      std::printf("ready conns=%llu elapsed_s=%.3f\n", static_cast<unsigned long long>(ok_),
                  elapsed);
      std::fflush(stdout);
      // Held until SIGTERM; then each is reset rather than closed, so that no
      // TIME_WAIT entry of theirs (on any of the hops: the proxy passes the
      // reset on) is left in the kernel's memory to blur the next round's.
      while (!stopping) pause();
      const linger reset{1, 0};
      for (int fd : held_) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    }
    std::printf(
        "result mode=%s conns=%llu ok=%llu wrong=%llu errors=%llu elapsed_s=%.3f "
        "conn_per_s=%.1f p50_us=%.1f p99_us=%.1f cpu_s=%.3f\n",
        idle_ ? "idle" : "short", static_cast<unsigned long long>(done_),
        static_cast<unsigned long long>(ok_), static_cast<unsigned long long>(wrong_),
        static_cast<unsigned long long>(errors_), elapsed, static_cast<double>(done_) / elapsed,
        pct(0.5), pct(0.99), cpuSeconds());
    return wrong_ ? 1 : errors_ ? 2 : 0;
  }

 private:
  std::uint64_t due() const {
    if (rate_ <= 0) return 0;
    return start_ + static_cast<std::uint64_t>(static_cast<double>(started_) * 1e9 / rate_);
  }

  void launch(std::size_t i) {
    Slot& s = slots_[i];
    const std::uint64_t seq = started_++;
    s.startNs = nowNs();
    s.fd = startConnect(target_);
    if (s.fd < 0) {
      fail(i, errno, false);
      return;
    }
    s.sentBytes.assign(size_, '\0');
    for (std::size_t k = 0; k < size_; ++k)
      s.sentBytes[k] = static_cast<char>('a' + (seq * 7 + k) % 26);
    s.received = 0;
    s.sent = false;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) < 0) die("epoll_ctl");
  }

  void onEvent(std::uint32_t i, std::uint32_t events, std::vector<char>& buf) {
    Slot& s = slots_[i];
    if (s.fd < 0) return;
    if (!s.sent && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
      const ssize_t n = ::send(s.fd, s.sentBytes.data(), s.sentBytes.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(s.sentBytes.size())) {
        fail(i, n < 0 ? errno : EIO, true);
        return;
      }
      s.sent = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = i;
      epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
      const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        if (s.received + got > size_ ||
            std::memcmp(buf.data(), s.sentBytes.data() + s.received, got) != 0) {
          wrongOne(i, "bytes that were not sent");
          return;
        }
        s.received += got;
        if (s.received == size_) {
          latencies_.push_back(nowNs() - s.startNs);
          ++ok_;
          ++done_;
          if (idle_) {
            // Held open: the slot's descriptor stays, and a fresh slot goes on.
            epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
            held_.push_back(s.fd);
            s.fd = -1;
          } else {
            ::close(s.fd);
            s.fd = -1;
          }
          free_.push_back(i);
          return;
        }
        continue;
      }
      if (n == 0) {
        wrongOne(i, "the end of stream before the echo");
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        fail(i, errno, true);
      else if (events & (EPOLLERR | EPOLLHUP))
        fail(i, ECONNRESET, true);
      return;
    }
  }

  void wrongOne(std::size_t i, const char* what) {
    if (wrong_++ < 5) std::fprintf(stderr, "gate_peer: wrong: %s\n", what);
    end(i);
  }

  void fail(std::size_t i, int err, bool open) {
    if (errors_++ < 5) std::fprintf(stderr, "gate_peer: connection: %s\n", std::strerror(err));
    if (open) {
      end(i);
    } else {
      ++done_;
      free_.push_back(i);
    }
  }

  void end(std::size_t i) {
    Slot& s = slots_[i];
    ::close(s.fd);
    s.fd = -1;
    ++done_;
    free_.push_back(i);
  }

  // Fails connections that have waited more than ten seconds.
  void sweep() {
    const std::uint64_t now = nowNs();
    if (now - lastSweep_ < 100000000u) return;
    lastSweep_ = now;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].fd >= 0 && now - slots_[i].startNs > 10000000000u) fail(i, ETIMEDOUT, true);
    }
  }

  Target target_;
  bool idle_;
  std::uint64_t total_;
  double rate_;
  std::size_t size_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::vector<int> held_;
  std::vector<std::uint64_t> latencies_;
  int ep_ = -1;
  std::uint64_t start_ = 0, lastSweep_ = 0, started_ = 0, done_ = 0, ok_ = 0, wrong_ = 0,
                errors_ = 0;
};

// ---- The relay floor -------------------------------------------------------------

int relayFloor(int port, int upstreamPort) {
  static char logBuffer[64 * 1024];
  std::setvbuf(stdout, logBuffer, _IOFBF, sizeof logBuffer);
  const int lfd = listenOn(port);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
  upstream.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Pair {
    int fd[2];         // client, upstream
    bool ended[2];     // that side's EOF was read (and passed on)
    std::string held;  // the client's bytes sent before the upstream connected
  };
  // data.u64: the Pair's address with the side in its low bit; 0 the listener.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onStop);
  char buffer[16384];
  epoll_event events[64];
  while (!stopping) {
    const int n = epoll_wait(ep, events, 64, 1000);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    // Ended connections are freed after the batch, which may still name them.
    std::vector<Pair*> ended;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int c =
            accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        const int u = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (u < 0 || (connect(u, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0 &&
                      errno != EINPROGRESS)) {
          close(c);
          if (u >= 0) close(u);
          continue;
        }
        auto* p = new Pair{{c, u}, {false, false}, {}};
        for (int side = 0; side < 2; ++side) {
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (side == 1 ? EPOLLOUT : 0u);
          e.data.u64 = reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uintptr_t>(side);
          epoll_ctl(ep, EPOLL_CTL_ADD, p->fd[side], &e);
        }
        char host[INET6_ADDRSTRLEN] = "?";
        int peerPort = 0;
        if (peer.ss_family == AF_INET6) {
          const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
          const bool mapped = IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
          inet_ntop(mapped ? AF_INET : AF_INET6,
                    mapped ? static_cast<const void*>(&a.sin6_addr.s6_addr[12]) : &a.sin6_addr,
                    host, sizeof host);
          peerPort = ntohs(a.sin6_port);
        }
        std::printf("[ACCEPT] Connection from %s:%d\n", host, peerPort);
        continue;
      }
      auto* p = reinterpret_cast<Pair*>(events[i].data.u64 & ~std::uint64_t{1});
      const int side = static_cast<int>(events[i].data.u64 & 1);
      if (p->fd[0] < 0) continue;  // ended in this batch
      const int to = 1 - side;
      bool failed = (events[i].events & EPOLLERR) != 0;
      if (side == 1 && (events[i].events & EPOLLOUT) && !p->held.empty() && !failed) {
        failed = send(p->fd[1], p->held.data(), p->held.size(), MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(p->held.size());
        p->held.clear();
      }
      while (!failed && !p->ended[side] && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
        const ssize_t got = recv(p->fd[side], buffer, sizeof buffer, 0);
        if (got > 0) {
          const ssize_t sent = send(p->fd[to], buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
          if (sent < 0 && to == 1 && (errno == EAGAIN || errno == ENOTCONN)) {
            p->held.append(buffer, static_cast<std::size_t>(got));  // still connecting
          } else if (sent != got) {
            failed = true;
          }
          // A short read emptied the socket: the next bytes bring an edge.
          if (static_cast<std::size_t>(got) < sizeof buffer && !(events[i].events & EPOLLRDHUP))
            break;
        } else if (got == 0) {
          p->ended[side] = true;
          if (!p->ended[to]) shutdown(p->fd[to], SHUT_WR);
        } else {
          failed = errno != EAGAIN;
          break;
        }
      }
      if (failed || (p->ended[0] && p->ended[1])) {
        close(p->fd[0]);
        close(p->fd[1]);
        p->fd[0] = p->fd[1] = -1;
        ended.push_back(p);
      }
    }
    for (Pair* p : ended) delete p;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  raiseFileLimit();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 2) usage(nullptr);
  const std::string_view role = args[0], mode = args[1];
  if (role == "upstream") {
    if ((mode == "echo" || mode == "bulk") && args.size() == 3)
      return serveUpstream(mode == "bulk", number<int>(args[2], "bad port"));
    usage("bad upstream arguments");
  }
  if (role == "floor") {
    if (args.size() != 3) usage("bad floor arguments");
    return relayFloor(number<int>(args[1], "bad port"), number<int>(args[2], "bad port"));
  }
  if (role != "client") usage("the first word is upstream, client or floor");
  if (mode == "bulk") {
    if (args.size() != 4) usage("bad bulk arguments");
    return clientBulk(number<std::uint64_t>(args[2], "bad byte count"), parseTarget(args[3]));
  }
  if (mode != "short" && mode != "idle") usage("the client's mode is bulk, short or idle");
  const bool idle = mode == "idle";
  std::uint64_t total = 10000;
  int concurrency = idle ? 100 : 64;
  double rate = 0;
  std::size_t size = 64;
  std::string_view target;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "-n" && hasValue) {
      total = number<std::uint64_t>(args[++i], "bad -n");
    } else if (a == "-c" && hasValue) {
      concurrency = number<int>(args[++i], "bad -c");
    } else if (a == "--rate" && hasValue && !idle) {
      rate = number<double>(args[++i], "bad --rate");
    } else if (a == "--size" && hasValue && !idle) {
      size = number<std::size_t>(args[++i], "bad --size");
    } else if (!a.empty() && a[0] != '-' && target.empty()) {
      target = a;
    } else {
      usage("unknown option");
    }
  }
  if (target.empty() || total == 0 || concurrency <= 0 || size == 0) usage("bad arguments");
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = onStop;  // no SA_RESTART: the signal ends pause()
  sigaction(SIGTERM, &stop, nullptr);
  ManyClient client(parseTarget(target), idle, total, concurrency, rate, size);
  return client.run();
}
