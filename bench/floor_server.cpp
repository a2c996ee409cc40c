// floor_server: the least a server can do for what `qel run` does with a policy
// that accepts everyone, to measure qel against ("the floor").
//
//   floor_server [--drop] [--ring [--no-discard]] PORT [HOST]
//                                       HOST defaults to 127.0.0.1; ::1 works too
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
//
// With --ring, the least a server can do for the same through io_uring
// (liburing), the floor for `qel run`'s rings: one thread, one ring, 64
// accepts waiting on the listening socket (IORING_ACCEPT_POLL_FIRST, Linux
// 6.10: each tries only once a connection is there). Each accepted connection
// goes back to the ring as one linked chain that posts nothing when it
// succeeds: the banner's send (MSG_MORE, so that the FIN shares its segment),
// the discard of what the peer sent (a recv with MSG_TRUNC | MSG_DONTWAIT, which
// a close in order needs: closing on unread input resets the connection) and
// the close; its slot takes an accept again at once. A batch's console lines
// go out in one write(); its chains and accepts, in the io_uring_enter that
// waits for the next batch. --no-discard leaves the discard out, to show what
// it costs.
#include <arpa/inet.h>
#include <liburing.h>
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
#include <vector>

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

int listenOn(const char* host, int port, bool ring) {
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
  // Blocking for the ring: its accepts wait, and need not be told to.
  int fd = socket(addr.ss_family, SOCK_STREAM | (ring ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

// The --ring loop. The user data of a completion: the slot for an accept,
// kChain for a step of a chain (only failures post one).
void serveRing(int lfd, bool drop, bool discard) {
  constexpr unsigned kSlots = 64;
  constexpr std::uint64_t kChain = ~std::uint64_t{0};
  constexpr unsigned kAcceptPollFirst = 1U << 2;  // newer than liburing 2.3's header
  io_uring ring{};
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
  if (int rc = io_uring_queue_init_params(4 * kSlots, &ring, &params); rc < 0) {
    errno = -rc;
    die("io_uring_queue_init_params (Linux 6.1 or later)");
  }
  struct Slot {
    sockaddr_storage peer;
    socklen_t len;
  };
  std::vector<Slot> slots(kSlots);
  std::vector<char> discarded(1 << 20);  // MSG_TRUNC: never written
  const auto arm = [&](unsigned i) {
    slots[i].len = sizeof slots[i].peer;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_accept(sqe, lfd, reinterpret_cast<sockaddr*>(&slots[i].peer), &slots[i].len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    sqe->ioprio |= kAcceptPollFirst;
    io_uring_sqe_set_data64(sqe, i);
  };
  const auto step = [&](int flags) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_sqe_set_flags(sqe, flags | IOSQE_CQE_SKIP_SUCCESS);
    io_uring_sqe_set_data64(sqe, kChain);
    return sqe;
  };
  for (unsigned i = 0; i < kSlots; ++i) arm(i);
  std::string lines;
  lines.reserve(64 * kSlots);
  while (!stopping) {
    const int rc = io_uring_submit_and_wait(&ring, 1);
    if (rc < 0 && rc != -EINTR) {
      errno = -rc;
      die("io_uring_submit_and_wait");
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const std::uint64_t data = io_uring_cqe_get_data64(cqe);
      if (data == kChain) continue;  // a send or discard that failed: nothing to do
      const auto slot = static_cast<unsigned>(data);
      const int fd = cqe->res;
      if (fd >= 0) {
        // The queue has four entries a slot: room for every chain of a batch
        // and the accepts after them.
        if (!drop) {
          io_uring_prep_send(step(IOSQE_IO_HARDLINK), fd, kBanner.data(), kBanner.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        }
        if (discard) {
          io_uring_prep_recv(step(IOSQE_IO_HARDLINK), fd, discarded.data(), discarded.size(),
                             MSG_TRUNC | MSG_DONTWAIT);
        }
        io_uring_prep_close(step(0), fd);
        lines += drop ? "[DROP] Connection from " : "[ACCEPT] Connection from ";
        appendPeer(lines, slots[slot].peer);
        lines += '\n';
      } else if (fd != -EINTR && fd != -ECONNABORTED) {
        std::fprintf(stderr, "floor_server: accept: %s\n", std::strerror(-fd));
        usleep(1000);  // out of descriptors or memory: not a busy loop
      }
      arm(slot);
    }
    io_uring_cq_advance(&ring, seen);
    if (!lines.empty()) {
      writeAll(STDOUT_FILENO, lines.data(), lines.size());
      lines.clear();
    }
  }
  io_uring_queue_exit(&ring);
}

}  // namespace

int main(int argc, char** argv) {
  bool drop = false, ring = false, discard = true;
  for (; argc > 1 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string_view flag = argv[1];
    if (flag == "--drop") {
      drop = true;
    } else if (flag == "--ring") {
      ring = true;
    } else if (flag == "--no-discard") {
      discard = false;
    } else {
      argc = 0;  // usage
      break;
    }
  }
  if (argc < 2 || argc > 3) {
    std::fputs("usage: floor_server [--drop] [--ring [--no-discard]] PORT [HOST]\n", stderr);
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

  int lfd = listenOn(host, port, ring);
  if (ring) {
    std::fprintf(stderr, "floor_server: listening on %s:%d through io_uring\n", host, port);
    serveRing(lfd, drop, discard);
    std::fputs("floor_server: stopped\n", stderr);
    return 0;
  }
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
