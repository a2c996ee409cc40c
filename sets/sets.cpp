#include "sets/sets.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace qel::sets {

void AddressSet::Builder::Add(const Prefix& prefix) {
  ++entries_;
  // Inside ::ffff:0:0/96, the low 32 bits are the IPv4 block it stands for.
  if (!prefix.ipv6 || (prefix.length >= 96 && MappedIpv4(prefix.first))) {
    ipv4_.push_back(
        {static_cast<std::uint32_t>(prefix.first), static_cast<std::uint32_t>(prefix.last())});
  } else if (prefix.length <= 64) {
    ipv6Blocks_.push_back({static_cast<std::uint64_t>(prefix.first >> 64),
                           static_cast<std::uint64_t>(prefix.last() >> 64)});
  } else {
    ipv6Long_.push_back({prefix.first, prefix.last()});
  }
}

AddressSet AddressSet::Builder::Build() {
  AddressSet set;
  set.entries_ = std::exchange(entries_, 0);
  if (!ipv6Long_.empty()) {
    // About 16 bits per prefix: a /64 without one passes for one about once
    // in 16 lookups.
    const std::size_t bits = std::max<std::size_t>(64, std::bit_ceil(16 * ipv6Long_.size()));
    set.longBlocksShift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
    set.longBlocks_.assign(bits / 64, 0);
    for (const auto& i : ipv6Long_) {
      const std::uint64_t bit = set.longBlockBit(static_cast<std::uint64_t>(i.first >> 64));
      set.longBlocks_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  set.ipv4_ = IntervalIndex<std::uint32_t>(ipv4_);
  set.ipv6Blocks_ = IntervalIndex<std::uint64_t>(ipv6Blocks_);
  set.ipv6Long_ = IntervalIndex<Bits>(ipv6Long_);
  ipv4_ = {};
  ipv6Blocks_ = {};
  ipv6Long_ = {};
  return set;
}

bool AddressSet::containsIpv6(Bits ipv6) const {
  if (const auto v4 = MappedIpv4(ipv6)) return ipv4_.Contains(*v4);
  const auto block = static_cast<std::uint64_t>(ipv6 >> 64);
  return ipv6Blocks_.Contains(block) || (mayHoldLong(block) && ipv6Long_.Contains(ipv6));
}

bool AddressSet::Contains(const std::array<std::uint8_t, 16>& ipv6) const {
  Bits bits = 0;
  for (const std::uint8_t byte : ipv6) bits = bits << 8 | byte;
  return containsIpv6(bits);
}

bool AddressSet::Contains(const Address& address) const {
  return address.ipv6 ? containsIpv6(address.bits)
                      : ipv4_.Contains(static_cast<std::uint32_t>(address.bits));
}

bool AddressSet::Contains(std::string_view ip) const {
  const auto address = ParseAddress(ip);
  return address && Contains(*address);
}

std::size_t AddressSet::IndexBytes() const {
  return ipv4_.Bytes() + ipv6Blocks_.Bytes() + ipv6Long_.Bytes() +
         longBlocks_.capacity() * sizeof(std::uint64_t);
}

void PortSet::Builder::Add(int first, int last) {
  ++entries_;
  // A word at a time: a policy may repeat "0-65535" many times.
  const auto lo = static_cast<std::size_t>(first), hi = static_cast<std::size_t>(last);
  for (std::size_t word = lo / 64; word <= hi / 64; ++word) {
    const std::size_t from = word == lo / 64 ? lo % 64 : 0;
    const std::size_t to = word == hi / 64 ? hi % 64 : 63;  // inclusive
    bits_[word] |= (~0ull >> (63 - to)) & (~0ull << from);
  }
}

PortSet PortSet::Builder::Build() {
  PortSet set;
  set.entries_ = std::exchange(entries_, 0);
  set.bits_ = std::exchange(bits_, std::vector<std::uint64_t>(kWords));
  return set;
}

}  // namespace qel::sets
