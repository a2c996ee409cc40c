// Rate limits for log lines that an event may repeat without end (a listener
// that faults on every connection): at most `burst` lines (one by default)
// per key and interval, and a count of the events held back in between for
// the next line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::stdlib {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval, std::uint64_t burst = 1)
      : interval_(interval), burst_(burst < 1 ? 1 : burst) {}

  // An event of `key` at `now`. When it is to be reported (the key's first
  // event, or its first once `interval` has passed since the report that
  // began the key's current interval, or one of the first `burst` events of
  // that interval):
  // the number of its events held back since that last report, and the count
  // starts again. Otherwise nullopt, and the event is counted. Thread-safe;
  // a `now` earlier than the key's last report (threads that read the clock
  // in one order and get here in the other) counts as within the interval.
  std::optional<std::uint64_t> Admit(std::string_view key, Clock::time_point now);

  // How many keys it holds. A key reported an interval ago or more with
  // nothing held back answers as an unknown one would, so it may be
  // forgotten: what stays is about the keys seen within the last interval.
  std::size_t Keys() const;

 private:
  struct Entry {
    Clock::time_point reported;  // the report that began the current interval
    std::uint64_t reports = 1;   // reports in the current interval
    std::uint64_t held = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Forgets the keys that would answer as unknown ones do.
  void prune(Clock::time_point now);

  static constexpr std::size_t kFirstPrune = 1024;
  const Clock::duration interval_;
  const std::uint64_t burst_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::size_t pruneAt_ = kFirstPrune;
};

}  // namespace qel::stdlib
