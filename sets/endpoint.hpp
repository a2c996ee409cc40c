// An address and port to listen on, as a directive writes one:
// "127.0.0.1:9109", or with IPv6 in brackets, "[::1]:9109". The address is
// read as sets/address.hpp reads one (no zone, no leading zeros, no host
// name: what is bound is exactly what is written); the port is a decimal
// number from 0 to 65535, without sign or leading zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sets/address.hpp"
#include "stdlib/result.hpp"

namespace qel::sets {

struct Endpoint {
  Address address;
  std::uint16_t port = 0;

  // "127.0.0.1:9109", "[::1]:9109": the address in its shortest form.
  std::string Text() const;
  bool operator==(const Endpoint& other) const {
    return address.ipv6 == other.address.ipv6 && address.bits == other.address.bits &&
           port == other.port;
  }
};

// The endpoint `text` writes, or why it writes none ("'localhost:9109' is
// not ADDRESS:PORT ..."). Messages quote the text as written (cut after 64
// bytes): whoever prints one escapes its control characters.
stdlib::Result<Endpoint, std::string> ReadEndpoint(std::string_view text);

// Several endpoints, separated by commas (spaces around them allowed):
// "127.0.0.1:5432, [::1]:5432". At least one; the first that does not read
// says why, as ReadEndpoint does.
stdlib::Result<std::vector<Endpoint>, std::string> ReadEndpoints(std::string_view text);

// A service to connect to, as @upstream writes one: a host name or an
// address, and a port from 1 to 65535: "db.internal:5432", "10.0.0.5:5432",
// "[2001:db8::5]:5432". The name is looked up later (relay/route.hpp).
struct HostPort {
  std::string host;  // a name, or an address in its shortest form (IPv6 without brackets)
  std::uint16_t port = 0;
  bool literal = false;  // `host` is an address

  // As written back: "db.internal:5432", "[2001:db8::5]:5432".
  std::string Text() const;
  bool operator==(const HostPort&) const = default;
};

// Several services, separated by commas (spaces around them allowed). A name
// is letters, digits, hyphens, underscores and dots, at most 253 bytes. The
// first that does not read says why.
stdlib::Result<std::vector<HostPort>, std::string> ReadHostPorts(std::string_view text);

}  // namespace qel::sets
