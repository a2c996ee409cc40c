#include "stdlib/throttle.hpp"

#include <algorithm>
#include <utility>

namespace qel::stdlib {

std::optional<std::uint64_t> Throttle::Admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (now - e.reported < interval_) {
      if (e.reports < burst_) {
        ++e.reports;
        return std::exchange(e.held, 0);
      }
      ++e.held;
      return std::nullopt;
    }
    e.reported = now;
    e.reports = 1;
    return std::exchange(e.held, 0);
  }
  // Keys come and go (a reload renames listeners): the map holds about the
  // keys seen within the last interval and those with events still to
  // report, whatever the process's age.
  if (entries_.size() >= pruneAt_) {
    prune(now);
    pruneAt_ = std::max(kFirstPrune, 2 * entries_.size());
  }
  entries_.emplace(std::string(key), Entry{now, 1, 0});
  return 0;
}

void Throttle::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.held == 0 && now - kv.second.reported >= interval_;
  });
}

std::size_t Throttle::Keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qel::stdlib
