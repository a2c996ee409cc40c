// Writing the PROXY protocol header (version 1 or 2) that begins a relayed
// stream, naming the client it is relayed for, so that the service behind
// reads and logs the real client. The reading side is header.hpp.
#pragma once

#include <cstdint>
#include <string>

#include "sets/address.hpp"

namespace qel::proxy {

// The connection a header names: the client and the address it connected to.
struct Addresses {
  sets::Address source;
  std::uint16_t sourcePort = 0;
  sets::Address destination;
  std::uint16_t destinationPort = 0;
};

// "PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n". Both addresses IPv4 or
// IPv4-mapped IPv6 (::ffff:a.b.c.d): TCP4, with both unmapped, as an IPv4
// client on a dual-stack socket is shown; otherwise TCP6, an IPv4 address
// mapped.
std::string WriteV1(const Addresses& a);
// The binary form: signature, PROXY command over TCP, AF_INET or AF_INET6 by
// the same rule, the addresses and ports; no TLV.
std::string WriteV2(const Addresses& a);

}  // namespace qel::proxy
