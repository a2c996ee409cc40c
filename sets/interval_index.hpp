// A set of numbers given as intervals, for membership at millions of
// intervals. Overlapping and adjacent intervals are merged (membership only
// asks whether some interval covers a number, so their union is all that
// counts), and the union is kept as its sorted boundaries: the points where
// membership changes. A number is in the set exactly when an odd number of
// boundaries are <= it.
//
// Binary search over a million boundaries costs a cache miss per step, so a
// first-level table splits the range from the lowest to the highest boundary
// into equal buckets of 2^shift numbers: the table gives each bucket's first
// boundary, and a short search inside the bucket finishes. A lookup reads two
// adjacent table entries and one or two cache lines of boundaries.
//
// There is about one bucket per kBoundariesPerBucket boundaries. Inside a
// bucket only a boundary's low `shift` bits differ: when buckets are at most
// 2^16 wide and that takes less memory in all (a large IPv4 list: 2 bytes a
// boundary instead of 4, for a table of at least 65,536 buckets), the
// boundaries are kept as their low 16 bits alone. Fewer bytes mean fewer
// cache lines, which is most of a lookup's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::sets {

template <class Key>
class IntervalIndex {
 public:
  struct Interval {
    Key first, last;  // inclusive
  };

  IntervalIndex() = default;
  // Builds from `intervals` in any order, overlapping or not (merges them,
  // as Merge does).
  explicit IntervalIndex(std::vector<Interval>& intervals);

  // Sorts `intervals` and merges, in place, those that overlap or touch:
  // what is left covers the same numbers, in fewer intervals or as many.
  static void Merge(std::vector<Interval>& intervals);

  // Whether some interval holds `x`. Thread-safe (reads only).
  bool Contains(Key x) const {
    if (count_ == 0 || x < lowest_) return false;
    if (x >= highest_) return count_ & 1;
    const auto bucket = static_cast<std::size_t>((x >> shift_) - lowBucket_);
    const std::size_t begin = table_[bucket], end = table_[bucket + 1];
    const std::size_t below = lowBits_.empty()
                                  ? begin + upTo(keys_.data() + begin, end - begin, x)
                                  : begin + upTo(lowBits_.data() + begin, end - begin,
                                                 static_cast<std::uint16_t>(x & kLowMask));
    return below & 1;
  }

  // The bytes the index holds on the heap.
  std::size_t Bytes() const {
    return keys_.capacity() * sizeof(Key) + lowBits_.capacity() * sizeof(std::uint16_t) +
           table_.capacity() * sizeof(std::uint32_t);
  }

 private:
  static constexpr Key kLowMask = 0xffff;

  // How many of the `n` ascending values at `values` are <= x, without a
  // branch per step.
  template <class T>
  static std::size_t upTo(const T* values, std::size_t n, T x) {
    const T* it = values;
    while (n > 1) {
      const std::size_t half = n / 2;
      it = it[half - 1] <= x ? it + half : it;
      n -= half;
    }
    return static_cast<std::size_t>(it - values) + (n == 1 && *it <= x);
  }

  std::size_t count_ = 0;  // boundaries
  Key lowest_ = 0, highest_ = 0;
  std::vector<Key> keys_;               // ascending, distinct; or empty when lowBits_ is used
  std::vector<std::uint16_t> lowBits_;  // each boundary's low 16 bits, when buckets fit them
  std::vector<std::uint32_t> table_;    // bucket b starts at boundary table_[b]
  unsigned shift_ = 0;                  // a key's bucket is (key >> shift_) - lowBucket_
  Key lowBucket_ = 0;
};

extern template class IntervalIndex<std::uint32_t>;
extern template class IntervalIndex<std::uint64_t>;
extern template class IntervalIndex<unsigned __int128>;

}  // namespace qel::sets
