// The listening socket, and accept failures.
#include "runtime/listen_socket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "runtime/header_wait.hpp"
#include "stdlib/log.hpp"

namespace qel::runtime {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Transient conditions of one connection, not of the listening socket:
// accept(2) asks that they be retried at once.
bool retryAcceptAtOnce(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

int OpenListener(const std::string& port, bool reusePort, std::string& error) {
  const std::string where = "listen tcp :" + port + ": ";
  // The resolver wraps numbers past 65535 around to another port (65536
  // would listen on a random one): a number must be a real port.
  if (!port.empty() &&
      (std::isdigit(static_cast<unsigned char>(port[0])) || port[0] == '-' || port[0] == '+')) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      error = where + "invalid port";
      return -1;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(nullptr, port.c_str(), &hints, &found); rc != 0) {
    error = where + gai_strerror(rc);
    return -1;
  }
  // IPv6 first: with IPV6_V6ONLY off it takes IPv4 peers too.
  std::vector<addrinfo*> candidates;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET6) candidates.insert(candidates.begin(), a);
    if (a->ai_family == AF_INET) candidates.push_back(a);
  }
  int fd = -1;
  std::string lastError = "no address to listen on";
  for (addrinfo* a : candidates) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = errnoText(errno);
      continue;  // no IPv6 here: fall back to IPv4
    }
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Shared with other processes listening on the port the same way.
    if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      lastError = "SO_REUSEPORT: " + errnoText(errno);
      ::close(fd);
      fd = -1;
      break;
    }
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The kernel caps the backlog at its own maximum (net.core.somaxconn).
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 65535) == 0) break;
    lastError = errnoText(errno);
    ::close(fd);
    fd = -1;
    // Only fall back to IPv4 when IPv6 itself is missing, not when the port is taken.
    if (a->ai_family == AF_INET6 && lastError != errnoText(EAFNOSUPPORT) &&
        lastError != errnoText(EADDRNOTAVAIL)) {
      break;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) error = where + lastError;
  return fd;
}

std::vector<int> OpenBound(const std::vector<sets::Endpoint>& binds, bool reusePort,
                           std::string& error) {
  std::vector<int> fds;
  const auto fail = [&](const sets::Endpoint& e, int err) {
    error = "listen tcp " + e.Text() + ": " + errnoText(err);
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  for (const sets::Endpoint& e : binds) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (e.address.ipv6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(e.port);
      for (int i = 0; i < 16; ++i)
        in6.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(e.address.bits >> (8 * (15 - i)));
      len = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_port = htons(e.port);
      in.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(e.address.bits));
      len = sizeof in;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail(e, errno);
      return fds;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      const int err = errno;
      ::close(fd);
      fail(e, err);
      error = "listen tcp " + e.Text() + ": SO_REUSEPORT: " + errnoText(err);
      return fds;
    }
    // '[::]:5432' is IPv6 alone: '0.0.0.0:5432' beside it takes IPv4.
    if (e.address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 65535) != 0) {
      const int err = errno;
      ::close(fd);
      fail(e, err);
      return fds;
    }
    fds.push_back(fd);
  }
  return fds;
}

std::string ShownBinds(const std::vector<int>& fds) {
  std::string shown;
  for (int fd : fds) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    sets::Endpoint e;
    if (addr.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
      e.address.ipv6 = true;
      for (int i = 0; i < 16; ++i) e.address.bits = e.address.bits << 8 | in6.sin6_addr.s6_addr[i];
      e.port = ntohs(in6.sin6_port);
    } else {
      const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
      e.address.bits = ntohl(in.sin_addr.s_addr);
      e.port = ntohs(in.sin_port);
    }
    shown += (shown.empty() ? "" : ", ") + e.Text();
  }
  return shown;
}

std::string ShownPort(int fd, const std::string& port) {
  if (port.empty() || port.find_first_not_of('0') != std::string::npos) return port;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return port;
  const auto bound = addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(addr).sin_port;
  return std::to_string(ntohs(bound));
}

void DeferAccept(int listenFd, bool on) {
  const int seconds =
      on ? static_cast<int>(std::chrono::ceil<std::chrono::seconds>(kHeaderDeadline).count()) : 0;
  setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

bool AcceptFailed(int err, std::chrono::milliseconds& backoff) {
  if (retryAcceptAtOnce(err)) return false;
  // Out of descriptors or memory: say so, and wait a little longer each
  // time instead of spinning, until an accept succeeds again.
  stdlib::LogLine("Error accepting connection: accept: " + errnoText(err), stdlib::Priority::Error);
  backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  return true;
}

}  // namespace qel::runtime
