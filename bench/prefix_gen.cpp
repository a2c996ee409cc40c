#include "bench/prefix_gen.hpp"

#include <arpa/inet.h>

namespace qel::bench {

using sets::Address;
using sets::Bits;
using sets::Prefix;

namespace {

// The generator's mix: each row's share of all prefixes (per 100,000) and its
// lengths, drawn evenly. IPv4 addresses anywhere; IPv6 ones in 2000::/3, the
// global unicast space.
struct MixRow {
  bool ipv6;
  int minLength, maxLength;
  int share;
};
constexpr MixRow kMix[] = {
    {false, 32, 32, 42'500},  // single hosts
    {false, 24, 24, 21'250},  // /24 networks
    {false, 25, 31, 17'000},  // parts of a /24
    {false, 16, 23, 4'240},   // larger networks
    {false, 8, 15, 10},       // a few very large blocks
    {true, 32, 48, 8'250},    // providers' and sites' blocks
    {true, 49, 64, 5'250},    // down to single subnets
    {true, 65, 128, 1'200},   // hosts and small ranges
    {true, 16, 31, 300},      // very large blocks
};

}  // namespace

Bits randomBits(std::mt19937_64& rng) { return Bits{rng()} << 64 | rng(); }

Address randomAddress(std::mt19937_64& rng, bool ipv6) {
  if (!ipv6) return {false, rng() & 0xffffffff};
  return {true, (randomBits(rng) >> 3) | Bits{1} << 125};  // in 2000::/3
}

Bits hostMask(const Prefix& p) {
  const int hostBits = (p.ipv6 ? 128 : 32) - p.length;
  return hostBits == 128 ? ~Bits{0} : (Bits{1} << hostBits) - 1;
}

// An address as the server shows it.
std::string text(const Address& a) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(a.bits >> (120 - 8 * i));
  char out[INET6_ADDRSTRLEN];
  inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, a.ipv6 ? bytes : bytes + 12, out, sizeof out);
  return out;
}

std::vector<Prefix> generatePrefixes(std::size_t count) {
  std::mt19937_64 rng(1);
  std::vector<Prefix> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    int pick = static_cast<int>(rng() % 100'000);
    const MixRow* row = kMix;
    while (pick >= row->share) pick -= row++->share;
    Prefix p;
    p.ipv6 = row->ipv6;
    p.length = row->minLength + static_cast<int>(rng() % (row->maxLength - row->minLength + 1));
    p.first = randomAddress(rng, p.ipv6).bits & ~hostMask(p);
    out.push_back(p);
  }
  return out;
}

}  // namespace qel::bench
