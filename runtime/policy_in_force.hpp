// The policy a backend serves with, and the serving threads that take it up.
//
// A new policy (Set) is noticed by each serving thread through a version
// number, so the per-connection path takes no lock. A serving thread blocked
// in accept is woken with kWakeSignal (its handler does nothing and has no
// SA_RESTART, so the accept returns EINTR), to take up a new policy or to
// notice a stop.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/policy.hpp"

namespace qel::runtime {

// Interrupts a serving thread's accept when the backend stops or the policy changes.
inline constexpr int kWakeSignal = SIGUSR2;

class PolicyInForce {
 public:
  explicit PolicyInForce(PolicyRef first) : policy_(std::move(first)) {}

  // The policy in force. Thread-safe.
  PolicyRef Current();
  // Puts `next` in force and wakes every serving thread, so that those
  // waiting in accept let go of the policy before now rather than at their
  // next connection. Gives the new version. Thread-safe.
  std::uint64_t Set(PolicyRef next);
  // Wakes every serving thread that has not taken up `version` (or a later
  // one) yet: false when there is none. Thread-safe.
  bool WakeBehind(std::uint64_t version);
  // Wakes every serving thread: false when there is none. Thread-safe.
  bool WakeAll();

  // The calling thread serves from now until Leave, with the version in
  // `seen` (~0 until its first Refresh); Set waits for it.
  void Enter(const std::uint64_t& seen);
  void Leave();
  // On a serving thread: takes the policy in force into `mine` if Set has
  // run since `seen`, and hands the allocator back the memory of a policy
  // that no thread holds any more. Inline: it is on every connection's path,
  // and nearly always finds nothing new.
  void Refresh(PolicyRef& mine, std::uint64_t& seen) {
    if (version_.load(std::memory_order_acquire) != seen) [[unlikely]] {
      takeUp(mine, seen);
    }
  }

 private:
  void takeUp(PolicyRef& mine, std::uint64_t& seen);

  struct ServingThread {
    pthread_t thread;
    const std::uint64_t* seen;  // written under mu_, so that Set's waiting may read it
  };
  std::mutex mu_;  // guards policy_ and serving_, and every serving thread's `seen`
  PolicyRef policy_;
  std::atomic<std::uint64_t> version_{0};
  std::vector<ServingThread> serving_;
};

}  // namespace qel::runtime
