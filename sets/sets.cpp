#include "sets/sets.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace qel::sets {

namespace {

// ::ffff:0:0/96, where IPv6 writes IPv4 addresses.
constexpr Bits kMappedFirst = Bits{0xffff} << 32;
constexpr Bits kMappedLast = kMappedFirst | 0xffffffff;
constexpr Bits kLow64 = (Bits{1} << 64) - 1;

// A builder's intervals past this many bytes are merged when their vector is
// full, before it grows: a file that repeats or nests its entries (the same
// short entry a million times) takes the memory of their union, not of every
// entry, which keeps what a set file of kMaxSetFileBytes may take while it
// is built within bounds. Lists as real as large stay below it.
constexpr std::size_t kMergeFromBytes = std::size_t{16} << 20;

template <class Key>
void push(std::vector<typename IntervalIndex<Key>::Interval>& v, Key first, Key last) {
  using Interval = typename IntervalIndex<Key>::Interval;
  if (v.size() == v.capacity() && v.size() * sizeof(Interval) >= kMergeFromBytes) {
    IntervalIndex<Key>::Merge(v);
    // Less than half merged away: grow as ever, and merge again once full.
    if (v.size() > v.capacity() / 2) v.reserve(2 * v.capacity());
  }
  v.push_back({first, last});
}

}  // namespace

void AddressSet::Builder::Add(const Prefix& prefix) {
  AddRange({prefix.ipv6, prefix.first}, {prefix.ipv6, prefix.last()});
}

void AddressSet::Builder::AddRange(const Address& first, const Address& last) {
  ++entries_;
  if (first.ipv6) {
    addIpv6(first.bits, last.bits);
  } else {
    push<std::uint32_t>(ipv4_, static_cast<std::uint32_t>(first.bits),
                        static_cast<std::uint32_t>(last.bits));
  }
}

// A lookup of ::ffff:a.b.c.d reads the IPv4 index alone, so what lies in
// ::ffff:0:0/96 goes there; a block wholly inside it goes nowhere else. The
// rest is split as the IPv6 indexes keep it: whole /64s by their first 64
// bits, and a part of a /64 (at either end) at full width.
void AddressSet::Builder::addIpv6(Bits first, Bits last) {
  if (first <= kMappedLast && last >= kMappedFirst) {
    push<std::uint32_t>(ipv4_, static_cast<std::uint32_t>(std::max(first, kMappedFirst)),
                        static_cast<std::uint32_t>(std::min(last, kMappedLast)));
    if (first >= kMappedFirst && last <= kMappedLast) return;
  }
  auto from = static_cast<std::uint64_t>(first >> 64);
  auto to = static_cast<std::uint64_t>(last >> 64);
  const bool wholeFirst = (first & kLow64) == 0, wholeLast = (last & kLow64) == kLow64;
  if (from == to && !(wholeFirst && wholeLast)) {
    push<Bits>(ipv6Long_, first, last);
    return;
  }
  if (!wholeFirst) {
    push<Bits>(ipv6Long_, first, first | kLow64);
    ++from;
  }
  if (!wholeLast) {
    push<Bits>(ipv6Long_, last & ~kLow64, last);
    --to;
  }
  if (from <= to) push<std::uint64_t>(ipv6Blocks_, from, to);
}

Coverage CoverageOf(const Address& first, const Address& last) {
  if (!first.ipv6)
    return first.bits == 0 && last.bits == 0xffffffff ? Coverage::EveryIpv4 : Coverage::Part;
  if (first.bits == 0 && last.bits == ~Bits{0}) return Coverage::Every;
  return first.bits <= kMappedFirst && last.bits >= kMappedLast ? Coverage::EveryIpv4
                                                                : Coverage::Part;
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
    // Each interval lies in one /64, unless merged with its neighbours
    // while the set was built: then every /64 it spans holds one of them.
    for (const auto& i : ipv6Long_) {
      for (auto block = static_cast<std::uint64_t>(i.first >> 64);; ++block) {
        const std::uint64_t bit = set.longBlockBit(block);
        set.longBlocks_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        if (block == static_cast<std::uint64_t>(i.last >> 64)) break;
      }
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
