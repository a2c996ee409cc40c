// floor_server: the least a server can do for what `qel run` does with a policy
// that accepts everyone, to measure qel against ("the floor").
//
//   floor_server [--drop] PORT [HOST]   HOST defaults to 127.0.0.1; ::1 works too
//
// For every connection: accept, write the 23-byte banner, close, and print
// "[ACCEPT] Connection from ADDR:PORT" on stdout. Nothing is read from the peer.
// With --drop, the floor for dropping everyone: accept, close without sending,
// and print "[DROP] Connection from ADDR:PORT".
//
// Threading: one process, one thread, one epoll set holding only the listening
// socket, the same shape as nginx with a single worker. When the listening
// socket is readable, the loop accepts until the queue is empty (at most 1024 at
// a time), answering and closing each connection straight away, and appends the
// console lines to one buffer that goes out in a single write() at the end of
// the batch. So lines that queue up under load leave together, and an idle
// server has always written every line: nothing waits for a timer or an exit.
// SIGINT and SIGTERM end the loop after the current batch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kBanner = "QE Accepted Connection\n";
constexpr int kMaxBatch = 1024;

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write to stdout");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Appends "ADDR:PORT" for a peer; IPv4-mapped IPv6 peers print as IPv4.
void appendPeer(std::string& out, const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN];
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
    port = ntohs(a.sin6_port);
  }
  out += text;
  out += ':';
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;
  out.append(digits, end);
}

int listenOn(const char* host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "floor_server: not a numeric address: %s\n", host);
    std::exit(64);
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool drop = argc > 1 && std::string_view(argv[1]) == "--drop";
  if (drop) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fputs("usage: floor_server [--drop] PORT [HOST]\n", stderr);
    return 64;
  }
  int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fputs("floor_server: bad port\n", stderr);
    return 64;
  }
  const char* host = argc == 3 ? argv[2] : "127.0.0.1";

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: epoll_wait returns EINTR
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int lfd = listenOn(host, port);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0) die("epoll_ctl");
  std::fprintf(stderr, "floor_server: listening on %s:%d\n", host, port);

  std::string lines;
  lines.reserve(64 * kMaxBatch);
  while (!stopping) {
    epoll_event got{};
    int n = epoll_wait(ep, &got, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int k = 0; k < kMaxBatch; ++k) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::fprintf(stderr, "floor_server: accept: %s\n", std::strerror(errno));
          break;
        }
        die("accept4");
      }
      // A fresh socket's send buffer always has room for 23 bytes; a peer that
      // has already gone gets nothing, and that is fine.
      if (!drop) (void)::send(fd, kBanner.data(), kBanner.size(), MSG_NOSIGNAL);
      ::close(fd);
      lines += drop ? "[DROP] Connection from " : "[ACCEPT] Connection from ";
      appendPeer(lines, peer);
      lines += '\n';
    }
    if (!lines.empty()) {
      writeAll(STDOUT_FILENO, lines.data(), lines.size());
      lines.clear();
    }
  }
  std::fputs("floor_server: stopped\n", stderr);
  return 0;
}
