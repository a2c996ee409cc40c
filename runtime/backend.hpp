// The TCP backend: listens on a port of every local address (IPv4 and IPv6),
// runs the listeners for each connection, reports the outcome on the console,
// sends the banner to accepted peers and closes.
//
// Connections are served by a fixed set of threads that each accept and then
// handle one connection at a time. Handling never waits for the peer: nothing
// is read, the banner fits the empty send buffer and is sent without blocking,
// so a slow or silent peer cannot hold up the next accept.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "runtime/console.hpp"
#include "runtime/vm.hpp"

namespace qel::runtime {

inline constexpr std::string_view kBanner = "QE Accepted Connection\n";

class Backend {
 public:
  Backend(std::string port, std::string typ, GlobalsMap globals);

  // Opens the listening socket, prints the listening line and serves; returns
  // only when the socket cannot be opened, with the reason.
  std::string Start();

  // Serves one accepted connection to its end and closes it.
  void handleConnection(int fd, const sockaddr_storage& peer, socklen_t peerLen);

  const std::string Port;
  const std::string Type;
  const GlobalsMap Globals;

 private:
  void acceptLoop();
  static void closeInOrder(int fd);

  Console& console_ = StdoutConsole();
  int listenFd_ = -1;
  std::vector<std::thread> workers_;
};

std::unique_ptr<Backend> NewBackend(std::string port, std::string typ, GlobalsMap globals);

// The peer's address as the console shows it ("1.2.3.4:5", "[::1]:5"), and
// its IP text and port as scripts see them (an IPv4 peer on an IPv6 socket is
// shown as plain IPv4).
struct PeerAddress {
  std::string remote;
  std::string ip;
  std::int64_t port = 0;
};
PeerAddress DescribePeer(const sockaddr_storage& peer, socklen_t len);

}  // namespace qel::runtime
