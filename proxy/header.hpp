// The PROXY protocol header that an L4 load balancer (HAProxy and the like)
// sends first on each connection it relays, naming the client it relays for:
// version 1, one line of text ("PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n"),
// or version 2, a 16-byte binary block followed by the addresses and
// optional type-length-value fields.
//
// Read is made for a non-blocking server: call it with every byte received so
// far on the connection, each time more arrive, until it answers Done or
// Invalid. It never looks past the header, so the client's own bytes that
// arrived with it are left for the caller, starting at header.length. It
// answers NeedMore exactly while the bytes could still begin a valid header,
// and Invalid at the first byte that rules that out: "GET /" is refused at
// its first byte, a v2 header over the size limit as soon as its length field
// has arrived. So Invalid stays Invalid whatever arrives next, and every
// proper prefix of a header reads as NeedMore.
//
// What Read does not do: wait. The caller bounds the time a header may take
// (the protocol asks for at least 3 seconds, to cover a TCP retransmission)
// and drops a peer that has not completed one by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sets/address.hpp"

namespace qel::proxy {

// A version 1 line is at most 107 bytes with its CRLF (UNKNOWN followed by
// two full-length IPv6 addresses and ports).
inline constexpr std::size_t kMaxV1Bytes = 107;

// The most bytes a header may take; a version 2 header announcing more (its
// length field allows 16 + 65535) is refused. The protocol keeps a header
// within one minimal TCP segment (536 bytes) so that it arrives at once;
// balancers that add TLVs (TLS details, a unique id, a cloud endpoint id)
// stay well under 4096. The limit bounds what a server holds per connection
// before it can judge the peer: with this many bytes received, Read never
// answers NeedMore, so a buffer of kMaxHeaderBytes is always enough.
inline constexpr std::size_t kMaxHeaderBytes = 4096;

enum class Status {
  NeedMore,  // a proper prefix of some valid header: read more and call again
  Done,      // a whole header, `header.length` bytes
  Invalid,   // no header can begin with these bytes: drop the connection
};

struct Header {
  enum class Kind {
    Proxy,    // relayed for the client named below
    Local,    // v2 LOCAL: the balancer's own connection (a health check)
    Unknown,  // v1 UNKNOWN, v2 PROXY with family UNSPEC: no client named
  };
  // For Local and Unknown the protocol says to judge the connection's real
  // peer, as if there were no header; the addresses below are then zero.
  Kind kind = Kind::Unknown;
  int version = 0;  // 1 or 2
  // The client as the balancer saw it, and the address and port it
  // connected to. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) stay IPv6, as
  // sent.
  sets::Address source;
  std::uint16_t sourcePort = 0;
  sets::Address destination;
  std::uint16_t destinationPort = 0;
  // Bytes the header took: the client's own data starts there.
  std::size_t length = 0;
};

struct Result {
  Status status = Status::NeedMore;
  Header header;    // when Done
  std::string why;  // when Invalid: one line for the log, bytes from the peer escaped
};

// Reads the header at the start of `data`, all the bytes the connection has
// received so far. The first byte decides the version: 'P' begins a version 1
// line, '\r' the version 2 signature; any other is Invalid at once.
Result Read(std::span<const std::uint8_t> data);
Result Read(std::string_view data);

}  // namespace qel::proxy
