// A connection's peer as the console shows it and scripts see it: from the
// address accept(2) gives, or from the client a balancer's PROXY header names.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/header.hpp"
#include "sets/address.hpp"

namespace qel::runtime {

// The peer's address as the console shows it ("1.2.3.4:5", "[::1]:5"), and
// its IP text and port as scripts see them (an IPv4 peer on an IPv6 socket is
// shown as plain IPv4).
struct PeerAddress {
  std::string remote;
  std::string ip;
  std::int64_t port = 0;
  std::optional<sets::Address> address;  // `ip` as a number; none for "unknown"
};
// Describes the peer at `peer` (`len` bytes of it); "unknown" for an address
// that is neither IPv4 nor IPv6. Thread-safe.
PeerAddress DescribePeer(const sockaddr_storage& peer, socklen_t len);
// The client a PROXY header of kind Proxy names, described as a peer of that
// address would be (an IPv4-mapped IPv6 address as plain IPv4). Thread-safe.
PeerAddress DescribeClient(const proxy::Header& header);

}  // namespace qel::runtime
