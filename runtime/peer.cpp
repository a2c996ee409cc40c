// A peer's address as text and as a number, on the path of every connection:
// an IPv4 peer (the common case) is formatted by hand.
#include "runtime/peer.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <charconv>

namespace qel::runtime {
namespace {

// `n` bytes in network order as a number.
sets::Bits bitsOf(const std::uint8_t* bytes, int n) {
  sets::Bits bits = 0;
  for (int i = 0; i < n; ++i) bits = bits << 8 | bytes[i];
  return bits;
}

// An IPv4 peer: "a.b.c.d" and "a.b.c.d:port". Not through inet_ntop, which
// formats with sprintf: that was a third of the instructions the server
// spent on a connection in user space.
void describeIpv4(std::uint32_t address, std::uint16_t port, PeerAddress& out) {
  std::array<char, sizeof "255.255.255.255:65535"> text;
  char* const end = text.data() + text.size();
  char* p = text.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, end, (address >> shift) & 0xff).ptr;
    *p++ = '.';
  }
  --p;  // no dot after the last byte
  out.ip.assign(text.data(), p);
  *p++ = ':';
  p = std::to_chars(p, end, port).ptr;
  out.remote.assign(text.data(), p);
  out.port = port;
  out.address = sets::Address{false, address};
}

}  // namespace

PeerAddress DescribeClient(const proxy::Header& header) {
  sockaddr_storage peer{};
  socklen_t len;
  if (header.source.ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(header.sourcePort);
    for (int i = 0; i < 16; ++i) {
      in6.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(header.source.bits >> (8 * (15 - i)));
    }
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_port = htons(header.sourcePort);
    in.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(header.source.bits));
    len = sizeof in;
  }
  return DescribePeer(peer, len);
}

PeerAddress DescribePeer(const sockaddr_storage& peer, socklen_t len) {
  PeerAddress out;
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    describeIpv4(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port), out);
  } else if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // An IPv4 peer on the dual-stack socket: shown and seen as plain IPv4.
      describeIpv4(static_cast<std::uint32_t>(bitsOf(in6.sin6_addr.s6_addr + 12, 4)),
                   ntohs(in6.sin6_port), out);
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      out.port = ntohs(in6.sin6_port);
      out.ip = text;
      out.address = sets::Address{true, bitsOf(in6.sin6_addr.s6_addr, 16)};
      std::string host = out.ip;
      if (in6.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        host += "%";
        host +=
            if_indextoname(in6.sin6_scope_id, ifname) ? ifname : std::to_string(in6.sin6_scope_id);
      }
      out.remote = "[" + host + "]:" + std::to_string(out.port);
    }
  } else {
    out.remote = out.ip = "unknown";
  }
  return out;
}

}  // namespace qel::runtime
