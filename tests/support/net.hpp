// Loopback clients for end-to-end tests of `qel run`.
#pragma once

#include <chrono>
#include <string>

namespace qel::testing {

// A TCP port on which a server could listen just now (every address, IPv4
// and IPv6), below the kernel's range of client ports; -1 if none is found.
int FreeLoopbackPort();
// The middle of the kernel's range of client ports.
int EphemeralMidpoint();

// connect(2) on blocking socket `fd`, waiting out an interruption: a connect
// cut short by a signal goes on in the background, so its outcome is waited
// for (at most `timeout`). 0, or -1 with errno set.
int ConnectOrWait(int fd, const void* address, unsigned length, std::chrono::milliseconds timeout);

// Connects to 127.0.0.1:port (blocking, bounded by `timeout`); the socket or -1.
int ConnectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Connects from `source` (a loopback address, "127.a.b.c" or "::1") and
// `sourcePort` (0: any) to the same loopback family's server at `port`; the
// socket or -1.
int ConnectFrom(const std::string& source, int sourcePort, int port,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Reads until the server closes (or `timeout`): the bytes received.
std::string ReadToEnd(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Closes with a reset instead of a normal close, leaving no TIME_WAIT behind.
void CloseWithReset(int fd);

// Raises this process's open-file limit to its hard limit.
void RaiseOpenFileLimit();

}  // namespace qel::testing
