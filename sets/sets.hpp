// Address sets and port sets: immutable once built, so one set may be read by
// any number of threads at once without a lock (every method is const).
//
// An address set answers whether any of its prefixes covers an address. The
// union of the prefixes is what it keeps, in three interval indexes (see
// interval_index.hpp): IPv4; IPv6 prefixes of length 64 or less, as intervals
// of their first 64 bits (the blocks real lists hold, at 8 bytes a key); and
// longer IPv6 prefixes, at 16 bytes a key. An IPv6 address is in the set when
// either IPv6 index holds it; a bit per hashed /64 that holds a longer prefix
// spares most lookups the second index.
//
// IPv4 and IPv6 meet in one place: the server shows an IPv4 peer of its
// dual-stack socket as "a.b.c.d", and a.b.c.d and ::ffff:a.b.c.d are one
// address, in a lookup and in an entry alike. An address written
// ::ffff:a.b.c.d is looked up as that IPv4 address, in the IPv4 index alone;
// so whatever part of an IPv6 entry lies in ::ffff:0:0/96 is kept there as
// the IPv4 block it stands for ("::ffff:10.0.0.0/104" is 10.0.0.0/8, and
// "::/0", "::/80" or "::ffff:0:0/95" hold every IPv4 address besides their
// IPv6 ones). The work is done once, as the set is built: a lookup reads one
// index, as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sets/address.hpp"
#include "sets/interval_index.hpp"

namespace qel::sets {

class AddressSet {
 public:
  // Collects prefixes, then builds the set once. Not for sharing across threads.
  class Builder {
   public:
    // Adds one entry: a prefix, or every address from `first` to `last`
    // (both of one family, first.bits <= last.bits).
    void Add(const Prefix& prefix);
    void AddRange(const Address& first, const Address& last);
    // The set of every entry added; the builder is left empty.
    AddressSet Build();

   private:
    void addIpv6(Bits first, Bits last);

    std::size_t entries_ = 0;
    std::vector<IntervalIndex<std::uint32_t>::Interval> ipv4_;
    std::vector<IntervalIndex<std::uint64_t>::Interval> ipv6Blocks_;
    std::vector<IntervalIndex<Bits>::Interval> ipv6Long_;
  };

  AddressSet() = default;  // the empty set

  // Whether `ip`, an address as the server shows a peer's ("192.168.7.1",
  // "2001:db8::1"), is in the set. A text that is not an address (a prefix, a
  // zone, brackets, leading zeros, anything else) is in no set.
  bool Contains(std::string_view ip) const;
  // An IPv4 address in host byte order (ntohl of sin_addr.s_addr).
  bool Contains(std::uint32_t ipv4) const { return ipv4_.Contains(ipv4); }
  // An IPv6 address as its 16 bytes in network order (sin6_addr.s6_addr).
  bool Contains(const std::array<std::uint8_t, 16>& ipv6) const;
  bool Contains(const Address& address) const;

  // The entries the set was built from, as given (overlaps and repeats
  // count; a range is one entry).
  std::size_t Size() const { return entries_; }
  // The bytes the set's indexes hold on the heap.
  std::size_t IndexBytes() const;

 private:
  bool containsIpv6(Bits ipv6) const;
  // False when no prefix longer than 64 lies in the /64 `block` (true may
  // be a hash's collision).
  bool mayHoldLong(std::uint64_t block) const {
    if (longBlocks_.empty()) return false;
    const std::uint64_t bit = longBlockBit(block);
    return longBlocks_[bit / 64] >> (bit % 64) & 1;
  }
  // The bit of longBlocks_ for `block`: a multiplicative hash's top bits.
  std::uint64_t longBlockBit(std::uint64_t block) const {
    return (block * 0x9e3779b97f4a7c15) >> longBlocksShift_;
  }

  std::size_t entries_ = 0;
  IntervalIndex<std::uint32_t> ipv4_;
  IntervalIndex<std::uint64_t> ipv6Blocks_;  // prefixes of length <= 64, by their first 64 bits
  IntervalIndex<Bits> ipv6Long_;             // longer ones
  std::vector<std::uint64_t> longBlocks_;    // bits for the /64s that hold a longer prefix
  unsigned longBlocksShift_ = 0;             // a hash's top bits pick the bit
};

// How much of the address space an entry from `first` to `last` holds, for
// a warning: an entry that holds every IPv4 address (0.0.0.0/0,
// ::ffff:0:0/96 and every IPv6 block around it) puts every IPv4 peer in the
// set, and ::/0 every peer.
enum class Coverage { Part, EveryIpv4, Every };
Coverage CoverageOf(const Address& first, const Address& last);

// Ports 0-65535 as a bitmap: 8 KiB, one bit per port.
class PortSet {
 public:
  class Builder {
   public:
    // Adds the ports first..last (inclusive; 0 <= first <= last <= 65535).
    void Add(int first, int last);
    PortSet Build();

   private:
    std::size_t entries_ = 0;
    std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(kWords);
  };

  PortSet() = default;  // the empty set

  // Whether `port` is in the set; a number outside 0-65535 never is.
  bool Contains(std::int64_t port) const {
    const auto p = static_cast<std::uint64_t>(port);
    return p < kPorts && !bits_.empty() && (bits_[p / 64] >> (p % 64) & 1);
  }

  // The entries (ports and ranges) the set was built from, as given.
  std::size_t Size() const { return entries_; }

 private:
  static constexpr std::size_t kPorts = 65536;
  static constexpr std::size_t kWords = kPorts / 64;

  std::size_t entries_ = 0;
  std::vector<std::uint64_t> bits_;  // empty for the empty set
};

}  // namespace qel::sets
