// The backend's listening socket: opening it on every local address, the
// port it shows, deferring accepts until a balancer's header has come, and
// what to do when an accept on it fails (on either serving path).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sets/endpoint.hpp"

namespace qel::runtime {

// Opens a listening socket on every local address: one dual-stack IPv6
// socket, or IPv4 alone where the machine has no IPv6. The port is given to
// the resolver as written, so a service name works and anything else fails.
// Gives the socket, or -1 with the reason in `error`.
int OpenListener(const std::string& port, bool reusePort, std::string& error);

// Opens a listening socket on each of `binds` (an IPv6 address listens for
// IPv6 alone), with the options OpenListener gives. Gives the sockets, or
// none (every one opened closed again) with the reason in `error`.
std::vector<int> OpenBound(const std::vector<sets::Endpoint>& binds, bool reusePort,
                           std::string& error);

// The addresses for the listening line, "127.0.0.1:5432, [::1]:5432": as
// bound, so a port of 0 shows the port each socket was given.
std::string ShownBinds(const std::vector<int>& fds);

// The port for the listening line: as written, except that a port of 0 (the
// system picks one) shows the port the socket was given.
std::string ShownPort(int fd, const std::string& port);

// With @proxy (`on`), the kernel hands over a connection only once its first
// bytes (a balancer's header) have arrived, or after about kHeaderDeadline
// without any: the header is then nearly always complete at the accept, and
// read at once on the accepting thread, with no hand-over to the header
// waiter.
void DeferAccept(int listenFd, bool on);

// An accept failed with `err`: false when it is to be tried again at once;
// else it is logged and `backoff`, the pause before the next try, grows.
// Thread-safe.
bool AcceptFailed(int err, std::chrono::milliseconds& backoff);

}  // namespace qel::runtime
