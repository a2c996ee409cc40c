// The policy in force and the serving threads that take it up.
#include "runtime/policy_in_force.hpp"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace qel::runtime {

PolicyRef PolicyInForce::Current() {
  std::lock_guard lock(mu_);
  return policy_;
}

std::uint64_t PolicyInForce::Set(PolicyRef next) {
  std::lock_guard lock(mu_);
  policy_ = std::move(next);
  const std::uint64_t version = version_.fetch_add(1, std::memory_order_release) + 1;
  for (const ServingThread& s : serving_) pthread_kill(s.thread, kWakeSignal);
  return version;
}

bool PolicyInForce::WakeBehind(std::uint64_t version) {
  std::lock_guard lock(mu_);
  bool behind = false;
  for (const ServingThread& s : serving_) {
    if (*s.seen < version) {  // the unset ~0 refreshes before it waits
      behind = true;
      pthread_kill(s.thread, kWakeSignal);
    }
  }
  return behind;
}

bool PolicyInForce::WakeAll() {
  std::lock_guard lock(mu_);
  for (const ServingThread& s : serving_) pthread_kill(s.thread, kWakeSignal);
  return !serving_.empty();
}

void PolicyInForce::Enter(const std::uint64_t& seen) {
  std::lock_guard lock(mu_);
  serving_.push_back({pthread_self(), &seen});
}

void PolicyInForce::Leave() {
  std::lock_guard lock(mu_);
  serving_.erase(std::find_if(serving_.begin(), serving_.end(), [](const ServingThread& s) {
    return pthread_equal(s.thread, pthread_self());
  }));
}

void PolicyInForce::takeUp(PolicyRef& mine, std::uint64_t& seen) {
  PolicyRef old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(mine, policy_);
    seen = version_.load(std::memory_order_relaxed);
  }
  if (!old) return;  // this thread's first policy
  // A large policy leaves the allocator holding its memory; hand it back
  // once the policy is gone. Threads that let go at the same moment may each
  // count the other's reference, so whether the policy is gone shows only
  // after letting go (and then more than one thread may trim).
  const std::weak_ptr<const Policy> watch = old;
  old.reset();
  if (watch.expired()) malloc_trim(0);
}

}  // namespace qel::runtime
