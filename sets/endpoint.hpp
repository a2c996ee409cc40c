// An address and port to listen on, as a directive writes one:
// "127.0.0.1:9109", or with IPv6 in brackets, "[::1]:9109". The address is
// read as sets/address.hpp reads one (no zone, no leading zeros, no host
// name: what is bound is exactly what is written); the port is a decimal
// number from 0 to 65535, without sign or leading zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace qel::sets
