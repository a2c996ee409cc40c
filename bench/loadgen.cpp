// loadgen: a closed-loop TCP load generator for `qel run` and the servers it is
// compared with (bench/floor_server.cpp, bench/nginx/).
//
// It keeps N connections in flight until M connections have completed (or until
// a duration has passed). Each connection connects, reads until end of stream
// and never sends a byte. What it received must be exactly the 23-byte banner
// (the peer was accepted) or nothing at all (the peer was dropped); --expect
// says which outcome is right. Latency is measured per connection from just
// before connect() to the end of stream.
//
// One thread, one epoll set, non-blocking sockets, level-triggered EPOLLIN only:
// a refused connect shows up as EPOLLERR, so no EPOLLOUT round trip is needed.
//
// Which side keeps TIME_WAIT: the server closes first, so its side of every
// connection ends in TIME_WAIT and ours goes CLOSE_WAIT -> LAST_ACK -> CLOSED
// with no lingering state; our ephemeral ports free up at once. By default we
// nevertheless close with SO_LINGER {1, 0} (an RST) once the end of stream has
// been read: the server's socket, already closed and in FIN_WAIT2, is then
// freed at once instead of sitting in TIME_WAIT for a minute. Long runs then do
// not fill the server's TIME_WAIT table, and a reused ephemeral port never hits
// an old TIME_WAIT entry (whose SYN handling can cost a one-second retransmit).
// The server's observable behaviour does not change: it has closed already.
// --close=fin closes normally instead.
//
// --proxy v2 makes each connection begin with a PROXY protocol version 2
// header naming the connection's own source address and port (what a load
// balancer would send), for a server behind `@proxy`: once the connect has
// completed (at once, or when epoll reports the socket writable), the 28- or
// 52-byte header is sent in one write, and the connection then only reads.
//
// If connect() fails with EADDRNOTAVAIL (no free ephemeral port) the slot waits
// a millisecond and tries again; those retries are counted, not failed, unless
// the condition lasts longer than the per-connection timeout.
//
// Output: one line of key=value pairs, then one line for people, on stdout.
// Exit status: 0 all good, 1 some outcome was wrong, 2 some connection failed
// (refused, reset, timed out...) but none was wrong, 64 bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kBanner = "QE Accepted Connection\n";

enum class Expect { Accept, Drop, Either };
enum class CloseMode { Reset, Fin };

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int concurrency = 64;
  std::uint64_t total = 0;  // 0: run for `duration` instead
  double duration = 0;
  double timeout = 10;
  double rate = 0;  // connections started per second; 0: as fast as replies come
  Expect expect = Expect::Either;
  CloseMode close = CloseMode::Reset;
  int showWrong = 5;
  bool proxyV2 = false;
};

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

[[noreturn]] void usage(const char* msg) {
  if (msg) std::fprintf(stderr, "loadgen: %s\n", msg);
  std::fputs(
      "usage: loadgen [options] HOST:PORT      (IPv6: [::1]:PORT)\n"
      "  -c, --concurrency N   connections in flight (default 64)\n"
      "  -n, --connections M   stop after M connections\n"
      "  -d, --duration S      or stop starting new ones after S seconds\n"
      "  -e, --expect WHAT     accept | drop | either (default either: only classify)\n"
      "  -r, --rate R          start at most R connections per second, evenly spaced\n"
      "                        (default: each slot reconnects as soon as it is done)\n"
      "      --close HOW       reset (default: RST after end of stream) | fin\n"
      "      --proxy v2        begin each connection with a PROXY v2 header naming it\n"
      "      --timeout S       a connection slower than this is an error (default 10)\n",
      stderr);
  std::exit(64);
}

template <typename T>
T parseNumber(std::string_view text, const char* what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    std::fprintf(stderr, "loadgen: bad %s: %.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::exit(64);
  }
  return value;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view value;
    auto takes = [&](std::string_view shortName, std::string_view longName) {
      if (a == shortName || a == longName) {
        if (i + 1 >= argc) usage("missing value");
        value = argv[++i];
        return true;
      }
      if (a.size() > longName.size() + 1 && a.substr(0, longName.size()) == longName &&
          a[longName.size()] == '=') {
        value = a.substr(longName.size() + 1);
        return true;
      }
      return false;
    };
    if (takes("-c", "--concurrency")) {
      o.concurrency = parseNumber<int>(value, "concurrency");
    } else if (takes("-n", "--connections")) {
      o.total = parseNumber<std::uint64_t>(value, "connection count");
    } else if (takes("-d", "--duration")) {
      o.duration = parseNumber<double>(value, "duration");
    } else if (takes("-e", "--expect")) {
      if (value == "accept")
        o.expect = Expect::Accept;
      else if (value == "drop")
        o.expect = Expect::Drop;
      else if (value == "either")
        o.expect = Expect::Either;
      else
        usage("--expect takes accept, drop or either");
    } else if (takes("", "--close")) {
      if (value == "reset")
        o.close = CloseMode::Reset;
      else if (value == "fin")
        o.close = CloseMode::Fin;
      else
        usage("--close takes reset or fin");
    } else if (takes("", "--proxy")) {
      if (value != "v2") usage("--proxy takes v2");
      o.proxyV2 = true;
    } else if (takes("-r", "--rate")) {
      o.rate = parseNumber<double>(value, "rate");
      if (o.rate < 0) usage("rate must not be negative");
    } else if (takes("", "--timeout")) {
      o.timeout = parseNumber<double>(value, "timeout");
    } else if (a == "-h" || a == "--help") {
      usage(nullptr);
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option");
    } else if (target.empty()) {
      target = a;
    } else {
      usage("more than one target");
    }
  }
  if (target.empty()) usage("no target");
  auto colon = target.rfind(':');
  if (colon == std::string::npos) usage("target must be HOST:PORT");
  o.host = target.substr(0, colon);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']')
    o.host = o.host.substr(1, o.host.size() - 2);
  o.port = parseNumber<int>(std::string_view(target).substr(colon + 1), "port");
  if (o.port <= 0 || o.port > 65535) usage("port out of range");
  if (o.concurrency <= 0) usage("concurrency must be positive");
  if ((o.total == 0) == (o.duration <= 0)) usage("give exactly one of -n and -d");
  if (o.timeout <= 0) usage("timeout must be positive");
  return o;
}

struct Slot {
  int fd = -1;
  std::uint64_t startNs = 0;
  std::uint64_t retryAtNs = 0;  // waiting out EADDRNOTAVAIL when nonzero
  std::uint64_t firstTryNs = 0;
  std::uint32_t received = 0;
  bool headerDue = false;  // --proxy: the header waits for the connect to complete
  char head[32];
};

struct Counts {
  std::uint64_t accepted = 0, dropped = 0, wrong = 0;
  std::uint64_t refused = 0, reset = 0, timedOut = 0, otherErrors = 0;
  std::uint64_t addrRetries = 0;
  std::uint64_t errors() const { return refused + reset + timedOut + otherErrors; }
  std::uint64_t done() const { return accepted + dropped + wrong + errors(); }
};

class LoadGen {
 public:
  explicit LoadGen(const Options& o) : opt_(o), slots_(static_cast<std::size_t>(o.concurrency)) {
    std::memset(&addr_, 0, sizeof addr_);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr_);
    if (inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(o.port));
      addrLen_ = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(o.port));
      addrLen_ = sizeof(sockaddr_in6);
    } else {
      std::fprintf(stderr, "loadgen: not a numeric IPv4 or IPv6 address: %s\n", o.host.c_str());
      std::exit(64);
    }
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) die("epoll_create1");
    if (o.total) latencies_.reserve(o.total);
  }

  int run() {
    timeoutNs_ = static_cast<std::uint64_t>(opt_.timeout * 1e9);
    intervalNs_ = opt_.rate > 0 ? 1e9 / opt_.rate : 0;
    startNs_ = nowNs();
    deadlineNs_ =
        opt_.duration > 0 ? startNs_ + static_cast<std::uint64_t>(opt_.duration * 1e9) : 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) launch(i);

    std::vector<epoll_event> events(slots_.size());
    std::uint64_t lastSweep = startNs_;
    while (inFlight_ > 0 || waiting_ > 0 || (!idle_.empty() && mayStart(nowNs()))) {
      std::uint64_t waitNs = waiting_ > 0 ? 1'000'000u : 100'000'000u;
      if (!idle_.empty()) {
        std::uint64_t now = nowNs(), due = dueNs();
        waitNs = std::min(waitNs, due > now ? due - now : 0);
      }
      timespec wait{static_cast<time_t>(waitNs / 1'000'000'000u),
                    static_cast<long>(waitNs % 1'000'000'000u)};
      int n = epoll_pwait2(epfd_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_pwait2");
      }
      for (int k = 0; k < n; ++k) onEvent(events[k].data.u32, events[k].events);
      std::uint64_t now = nowNs();
      if (waiting_ > 0 || now - lastSweep >= 100'000'000u) {
        sweep(now);
        lastSweep = now;
      }
      // Paced: start every connection that has come due, as far as slots allow.
      while (!idle_.empty() && dueNs() <= now && mayStart(now)) {
        std::size_t i = idle_.back();
        idle_.pop_back();
        launch(i);
        now = nowNs();
      }
    }
    endNs_ = nowNs();
    return report();
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
  }

  bool mayStart(std::uint64_t now) const {
    if (opt_.total) return started_ < opt_.total;
    return now < deadlineNs_;
  }

  // With --rate, when the next connection may start.
  std::uint64_t dueNs() const {
    return startNs_ + static_cast<std::uint64_t>(static_cast<double>(started_) * intervalNs_);
  }

  // Starts a new connection in slot i if the run still wants one. A connect
  // that fails at once is counted and the slot moves on to the next one.
  void launch(std::size_t i) {
    Slot& s = slots_[i];
    for (;;) {
      std::uint64_t now = nowNs();
      if (s.retryAtNs == 0) {
        if (!mayStart(now)) return;
        if (intervalNs_ > 0 && dueNs() > now) {
          idle_.push_back(i);  // paced: the main loop starts it when it is due
          return;
        }
        ++started_;
        s.firstTryNs = now;
      }
      s.retryAtNs = 0;
      s.received = 0;
      int fd = socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) die("socket");
      s.startNs = nowNs();
      const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
      if (rc == 0 || errno == EINPROGRESS) {
        s.fd = fd;
        s.headerDue = false;
        if (opt_.proxyV2) {
          if (rc == 0) {
            sendHeader(s);
          } else {
            s.headerDue = true;
          }
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (s.headerDue ? EPOLLOUT : 0u);
        ev.data.u32 = static_cast<std::uint32_t>(i);
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
        ++inFlight_;
        return;
      }
      int err = errno;
      ::close(fd);
      if (err == EADDRNOTAVAIL || err == EAGAIN) {
        // Out of ephemeral ports for the moment: try again shortly.
        ++counts_.addrRetries;
        if (s.startNs - s.firstTryNs <= timeoutNs_) {
          s.retryAtNs = s.startNs + 1'000'000u;
          ++waiting_;
          return;
        }
        ++counts_.timedOut;
      } else if (err == ECONNREFUSED) {
        ++counts_.refused;
      } else {
        ++counts_.otherErrors;
      }
      noteError("connect", err);
    }
  }

  // A PROXY v2 header naming the connection's own source, in one write (a
  // fresh socket's send buffer takes it whole).
  static void sendHeader(Slot& s) {
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&self), &len);
    std::uint8_t h[52] = {'\r', '\n', '\r', '\n', 0, '\r', '\n', 'Q', 'U', 'I', 'T', '\n', 0x21};
    std::size_t n = 16;
    if (self.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(self);
      h[13] = 0x21;
      std::memcpy(h + n, &a.sin6_addr, 16);
      std::memcpy(h + n + 16, &a.sin6_addr, 16);  // the destination: any address will do
      std::memcpy(h + n + 32, &a.sin6_port, 2);
      std::memcpy(h + n + 34, &a.sin6_port, 2);
      n += 36;
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in&>(self);
      h[13] = 0x11;
      std::memcpy(h + n, &a.sin_addr, 4);
      std::memcpy(h + n + 4, &a.sin_addr, 4);
      std::memcpy(h + n + 8, &a.sin_port, 2);
      std::memcpy(h + n + 10, &a.sin_port, 2);
      n += 12;
    }
    h[14] = 0;
    h[15] = static_cast<std::uint8_t>(n - 16);
    (void)!::send(s.fd, h, n, MSG_NOSIGNAL);
    s.headerDue = false;
  }

  void onEvent(std::uint32_t i, std::uint32_t events) {
    Slot& s = slots_[i];
    if (s.fd < 0) return;
    if (s.headerDue && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
      sendHeader(s);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u32 = i;
      if (epoll_ctl(epfd_, EPOLL_CTL_MOD, s.fd, &ev) < 0) die("epoll_ctl");
      if (!(events & (EPOLLIN | EPOLLRDHUP))) return;
    }
    char buf[256];
    for (;;) {
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n > 0) {
        auto room = static_cast<std::uint32_t>(sizeof s.head) -
                    std::min<std::uint32_t>(s.received, sizeof s.head);
        std::memcpy(s.head + (sizeof s.head - room), buf,
                    std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        s.received += static_cast<std::uint32_t>(n);
        // The peer's FIN was already in when epoll reported RDHUP, and every byte
        // before it was queued ahead of it: a short read drained the stream.
        if ((events & EPOLLRDHUP) && static_cast<std::size_t>(n) < sizeof buf) {
          finish(i, 0);
          return;
        }
        continue;
      }
      if (n == 0) {
        finish(i, 0);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (events & (EPOLLERR | EPOLLHUP)) {
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          finish(i, err ? err : ECONNRESET);
        }
        return;
      }
      finish(i, errno);
      return;
    }
  }

  // Ends slot i's connection: err 0 means a clean end of stream.
  void finish(std::size_t i, int err) {
    Slot& s = slots_[i];
    std::uint64_t end = nowNs();
    if (err == 0 && opt_.close == CloseMode::Reset) {
      linger lg{1, 0};
      setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(s.fd);  // also leaves the epoll set
    s.fd = -1;
    --inFlight_;
    if (err == 0) {
      classify(s);
      latencies_.push_back(end - s.startNs);
    } else {
      if (err == ECONNREFUSED)
        ++counts_.refused;
      else if (err == ECONNRESET || err == EPIPE)
        ++counts_.reset;
      else if (err == ETIMEDOUT)
        ++counts_.timedOut;
      else
        ++counts_.otherErrors;
      noteError("read", err);
    }
    launch(i);
  }

  void classify(const Slot& s) {
    bool isBanner =
        s.received == kBanner.size() && std::memcmp(s.head, kBanner.data(), kBanner.size()) == 0;
    bool isEmpty = s.received == 0;
    bool right = (opt_.expect == Expect::Accept && isBanner) ||
                 (opt_.expect == Expect::Drop && isEmpty) ||
                 (opt_.expect == Expect::Either && (isBanner || isEmpty));
    if (right) {
      ++(isBanner ? counts_.accepted : counts_.dropped);
      return;
    }
    ++counts_.wrong;
    if (shownWrong_ < opt_.showWrong) {
      ++shownWrong_;
      std::string shown;
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(s.received, sizeof s.head); ++k) {
        auto c = static_cast<unsigned char>(s.head[k]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
          shown += static_cast<char>(c);
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          shown += esc;
        }
      }
      std::fprintf(stderr, "loadgen: wrong outcome (expected %s): %u bytes \"%s\"%s\n",
                   expectName(), s.received, shown.c_str(),
                   s.received > sizeof s.head ? "..." : "");
    }
  }

  const char* expectName() const {
    return opt_.expect == Expect::Accept ? "accept"
           : opt_.expect == Expect::Drop ? "drop"
                                         : "either";
  }

  void noteError(const char* where, int err) {
    if (shownErrors_ < opt_.showWrong) {
      ++shownErrors_;
      std::fprintf(stderr, "loadgen: %s: %s\n", where, std::strerror(err));
    }
  }

  // Retries slots waiting for a free port and fails connections that are too slow.
  void sweep(std::uint64_t now) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.retryAtNs != 0 && now >= s.retryAtNs) {
        --waiting_;
        launch(i);
      } else if (s.fd >= 0 && now - s.startNs > timeoutNs_) {
        ::close(s.fd);
        s.fd = -1;
        --inFlight_;
        ++counts_.timedOut;
        noteError("connection", ETIMEDOUT);
        launch(i);
      }
    }
  }

  double percentileUs(double p) {
    if (latencies_.empty()) return 0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(latencies_.size() - 1) + 0.5);
    std::nth_element(latencies_.begin(), latencies_.begin() + static_cast<std::ptrdiff_t>(k),
                     latencies_.end());
    return static_cast<double>(latencies_[k]) / 1e3;
  }

  int report() {
    double elapsed = static_cast<double>(endNs_ - startNs_) / 1e9;
    std::uint64_t done = counts_.done();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    double p50 = percentileUs(0.50);
    double p99 = percentileUs(0.99);
    double p999 = percentileUs(0.999);
    double maxUs =
        latencies_.empty()
            ? 0
            : static_cast<double>(*std::max_element(latencies_.begin(), latencies_.end())) / 1e3;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    double cpuPerConn = done ? cpu * 1e6 / static_cast<double>(done) : 0;
    const char* expect = expectName();
    bool v6 = addr_.ss_family == AF_INET6;
    std::printf(
        "target=%s%s%s:%d expect=%s concurrency=%d rate_limit=%.0f conns=%llu accepted=%llu "
        "dropped=%llu wrong=%llu "
        "errors=%llu refused=%llu reset=%llu timeout=%llu other=%llu addr_retries=%llu "
        "elapsed_s=%.3f conn_per_s=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f "
        "loadgen_cpu_us_per_conn=%.2f\n",
        v6 ? "[" : "", opt_.host.c_str(), v6 ? "]" : "", opt_.port, expect, opt_.concurrency,
        opt_.rate, static_cast<unsigned long long>(done),
        static_cast<unsigned long long>(counts_.accepted),
        static_cast<unsigned long long>(counts_.dropped),
        static_cast<unsigned long long>(counts_.wrong),
        static_cast<unsigned long long>(counts_.errors()),
        static_cast<unsigned long long>(counts_.refused),
        static_cast<unsigned long long>(counts_.reset),
        static_cast<unsigned long long>(counts_.timedOut),
        static_cast<unsigned long long>(counts_.otherErrors),
        static_cast<unsigned long long>(counts_.addrRetries), elapsed, rate, p50, p99, p999, maxUs,
        cpuPerConn);
    std::printf(
        "%llu connections in %.2f s: %.0f conn/s, latency p50 %.3f ms, p99 %.3f ms; "
        "%llu accepted, %llu dropped, %llu wrong, %llu errors\n",
        static_cast<unsigned long long>(done), elapsed, rate, p50 / 1e3, p99 / 1e3,
        static_cast<unsigned long long>(counts_.accepted),
        static_cast<unsigned long long>(counts_.dropped),
        static_cast<unsigned long long>(counts_.wrong),
        static_cast<unsigned long long>(counts_.errors()));
    std::fflush(stdout);
    if (counts_.wrong) return 1;
    if (counts_.errors()) return 2;
    return 0;
  }

  Options opt_;
  std::vector<Slot> slots_;
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
  int epfd_ = -1;
  std::uint64_t timeoutNs_ = 0, startNs_ = 0, endNs_ = 0, deadlineNs_ = 0;
  std::uint64_t started_ = 0;
  std::size_t inFlight_ = 0, waiting_ = 0;
  double intervalNs_ = 0;
  std::vector<std::size_t> idle_;  // slots waiting for their paced start
  Counts counts_;
  int shownWrong_ = 0, shownErrors_ = 0;
  std::vector<std::uint64_t> latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  // One descriptor per connection in flight, plus a few.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    auto want = static_cast<rlim_t>(opt.concurrency) + 64;
    if (rl.rlim_cur < want) {
      rl.rlim_cur = std::min(want, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  LoadGen gen(opt);
  return gen.run();
}
