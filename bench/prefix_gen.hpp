// Random address prefixes mixed as real block lists are, for benchmarks.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "sets/address.hpp"

namespace qel::bench {

// `count` prefixes, 85 % IPv4 (mostly /24 to /32) and 15 % IPv6 (mostly /32
// to /64), the same for every run.
std::vector<sets::Prefix> generatePrefixes(std::size_t count);

// 128 random bits; a random address (IPv6 ones in 2000::/3).
sets::Bits randomBits(std::mt19937_64& rng);
sets::Address randomAddress(std::mt19937_64& rng, bool ipv6);

// The bits of a prefix's addresses below its length.
sets::Bits hostMask(const sets::Prefix& p);

// An address as the server shows it.
std::string text(const sets::Address& a);

}  // namespace qel::bench
