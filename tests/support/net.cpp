/*
 * Finds ports for servers under test and drives the client side of TCP connections to them over
 * loopback. Port choice reads the kernel's client range, then tries real binds just below it, with
 * an atomic counter shared by the process's threads. The connecting functions return a blocking
 * descriptor that the caller owns; ReadToEnd leaves it open, and CloseWithReset gives it up.
 * Failures come back as -1 or as the bytes read so far, not as exceptions.
 */
#include "tests/support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <utility>

namespace qel::testing {

namespace {

// The range the kernel draws client ports from (its lower and upper bound).
std::pair<int, int> ephemeralRange() {
  // If the file cannot be opened, both extractions leave their variables alone and the defaults
  // below stand.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  range >> low >> high;
  return {low, high};
}

// True when a server could listen on `port` of every address, IPv4 and IPv6,
// as qel does (one dual-stack socket, or IPv4 alone without IPv6).
bool canListenOn(int port) {
  const int on = 1, off = 0;
  sockaddr_storage addr{};
  socklen_t len;
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // With V6ONLY off the bind claims the IPv4 port too, so a server holding the port on IPv4
    // alone makes it fail. The address itself stays zero from the initializer, which is the
    // wildcard.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof a6;
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof a4;
  }
  // Lets a port count as free while old connections on it sit in TIME_WAIT; one with a listening
  // socket is still refused.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

}  // namespace

int EphemeralMidpoint() {
  const auto [low, high] = ephemeralRange();
  // For 32768 to 60999 this gives 32768 + 14115 = 46883.
  return low + (high - low) / 2;
}

// Below the kernel's range for client ports: the floods other tests run at
// the same time draw their client ports from that range and cannot take it.
// Each process starts at its own place, so parallel tests rarely probe the
// same ports.
int FreeLoopbackPort() {
  const int low = std::min(ephemeralRange().first, 65536);
  // With low = 32768 the candidates are 20768 to 32767. Ports under 1024 are left out, so a client
  // range starting at 1024 or lower leaves no candidates and the result is -1.
  const int floor = std::max(1024, low - 12000);
  if (floor >= low) return -1;
  // Set once per process, on the first call. With the floor at 20768, process 1000 starts at 31768
  // and process 1001 at 27687. The product is taken as long long because a large process id times
  // 7919 does not fit an int.
  static std::atomic<int> next{
      floor + static_cast<int>(static_cast<long long>(getpid()) * 7919 % (low - floor))};
  for (int tries = 0; tries < low - floor; ++tries) {
    int port = next.fetch_add(1);
    // The counter itself only grows; the remainder brings it back into range, so 32768 becomes
    // 20768 again. Since fetch_add hands out different numbers, simultaneous callers start on
    // different ports.
    port = floor + (port - floor) % (low - floor);
    if (canListenOn(port)) return port;
  }
  return -1;
}

int ConnectOrWait(int fd, const void* address, unsigned length, std::chrono::milliseconds timeout) {
  if (connect(fd, static_cast<const sockaddr*>(address), length) == 0) return 0;
  if (errno != EINTR) return -1;
  // Calling connect again would report a connection already in progress, so the socket is polled
  // until it turns writable.
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // poll leaves errno untouched when time runs out, and callers are promised a reason.
  if (rc == 0) errno = ETIMEDOUT;
  if (rc <= 0) return -1;
  // A failed connect makes the socket writable as well; only SO_ERROR tells the two apart.
  int error = 0;
  socklen_t errorLength = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int ConnectLoopback(int port, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us. To these options zero means no limit, not an immediate
  // timeout.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ConnectOrWait(fd, &addr, sizeof addr, timeout) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectFrom(const std::string& source, int sourcePort, int port,
                std::chrono::milliseconds timeout) {
  // Only IPv6 addresses contain a colon, so it decides the family of both ends.
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int one = 1;
  // A fixed source port can then be bound again while its previous connection is in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage from{}, to{};
  socklen_t len = 0;
  if (v6) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    auto& t = reinterpret_cast<sockaddr_in6&>(to);
    f.sin6_family = t.sin6_family = AF_INET6;
    f.sin6_port = htons(static_cast<std::uint16_t>(sourcePort));
    t.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
    t.sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    auto& t = reinterpret_cast<sockaddr_in&>(to);
    f.sin_family = t.sin_family = AF_INET;
    f.sin_port = htons(static_cast<std::uint16_t>(sourcePort));
    t.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, source.c_str(), &f.sin_addr);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // The bind must come before the connect, which would otherwise pick the source address and port
  // itself.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ConnectOrWait(fd, &to, len, timeout) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadToEnd(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  for (;;) {
    // Recomputed on every round, so a server that trickles bytes cannot stretch the total past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void CloseWithReset(int fd) {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

void RaiseOpenFileLimit() {
  rlimit r{};
  // Raising the soft limit up to the hard one needs no privileges.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace qel::testing
