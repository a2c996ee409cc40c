#include "sets/interval_index.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qel::sets {
namespace {

// About this many boundaries to a bucket: a lookup searches that many, and
// the table costs 4 / kBoundariesPerBucket bytes per boundary. Measured with
// bench/sets_bench.cpp at a million prefixes: 4 looks up faster than 8 or 16
// (fewer steps); 2 no faster back to back, and slower one at a time (a table
// twice the size stays less in the cache).
constexpr std::size_t kBoundariesPerBucket = 4;

template <class Key>
int bitWidth(Key v) {
  if constexpr (sizeof(Key) <= sizeof(std::uint64_t)) {
    return static_cast<int>(std::bit_width(v));
  } else {
    const auto high = static_cast<std::uint64_t>(v >> 64);
    return static_cast<int>(high ? 64 + std::bit_width(high)
                                 : std::bit_width(static_cast<std::uint64_t>(v)));
  }
}

}  // namespace

template <class Key>
void IntervalIndex<Key>::Merge(std::vector<Interval>& intervals) {
  if (intervals.empty()) return;
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.first < b.first; });
  constexpr Key kMax = std::numeric_limits<Key>::max();
  // An interval that overlaps or touches the previous one (starts at most
  // one past its end) extends it.
  std::size_t merged = 0;
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    Interval& last = intervals[merged];
    if (last.last == kMax || intervals[i].first <= last.last + 1) {
      last.last = std::max(last.last, intervals[i].last);
    } else {
      intervals[++merged] = intervals[i];
    }
  }
  intervals.resize(merged + 1);
}

template <class Key>
IntervalIndex<Key>::IntervalIndex(std::vector<Interval>& intervals) {
  if (intervals.empty()) return;
  Merge(intervals);
  constexpr Key kMax = std::numeric_limits<Key>::max();

  // A boundary at each start and one past each end (none past the largest key).
  const bool open = intervals.back().last == kMax;
  const std::size_t n = 2 * intervals.size() - open;
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("an address set holds too many intervals");
  }
  std::vector<Key> keys;
  keys.reserve(n);
  for (const Interval& i : intervals) {
    keys.push_back(i.first);
    if (i.last != kMax) keys.push_back(i.last + 1);
  }
  count_ = n;
  lowest_ = keys.front();
  highest_ = keys.back();

  // Whole keys in about n / kBoundariesPerBucket buckets over the span, or
  // low 16 bits in buckets at most 2^16 wide: whichever takes less memory.
  const int spanBits = bitWidth<Key>(highest_ - lowest_);
  const int bucketBits = std::max(1, static_cast<int>(std::bit_width(n / kBoundariesPerBucket)));
  const int wholeShift = std::max(0, spanBits - bucketBits);
  const int lowShift = std::min(wholeShift, 16);
  auto buckets = [&](int shift) {
    return static_cast<std::size_t>((highest_ >> shift) - (lowest_ >> shift)) + 1;
  };
  const bool useLowBits =
      spanBits <= 64 && static_cast<double>(n) * sizeof(std::uint16_t) + 4.0 * buckets(lowShift) <
                            static_cast<double>(n) * sizeof(Key) + 4.0 * buckets(wholeShift);
  shift_ = static_cast<unsigned>(useLowBits ? lowShift : wholeShift);
  lowBucket_ = lowest_ >> shift_;
  const std::size_t bucketCount = buckets(static_cast<int>(shift_));
  table_.resize(bucketCount + 1);
  std::size_t next = 0;
  for (std::size_t b = 0; b <= bucketCount; ++b) {
    while (next < n && static_cast<std::size_t>((keys[next] >> shift_) - lowBucket_) < b) ++next;
    table_[b] = static_cast<std::uint32_t>(next);
  }
  if (useLowBits) {
    lowBits_.reserve(n);
    for (const Key k : keys) lowBits_.push_back(static_cast<std::uint16_t>(k & kLowMask));
  } else {
    keys_ = std::move(keys);
  }
}

template class IntervalIndex<std::uint32_t>;
template class IntervalIndex<std::uint64_t>;
template class IntervalIndex<unsigned __int128>;

}  // namespace qel::sets
