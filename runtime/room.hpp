// The bound on relayed connections (@max_connections): room for one is
// taken before each accept and given back once the connection turns out
// not to be relayed (dropped, refused, given the banner) or, when it is,
// once its relay ends. So the bound is exact whatever the number of
// serving threads and of accepts a ring keeps waiting: a thread that finds
// no room does not accept, and the connections wait in the listen queue
// (nothing is dropped) until a relay ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qel::runtime {

class Room {
 public:
  explicit Room(std::size_t limit) : limit_(limit) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Takes room for one connection: false, taking nothing, when there is
  // none. Thread-safe, without a lock.
  bool TryTake() {
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= limit_.load(std::memory_order_relaxed)) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
  }
  // Takes room for a connection already accepted, over the limit if need be
  // (one handed over without a TryTake: at a stop, or by an embedder).
  void Take() { taken_.fetch_add(1, std::memory_order_acq_rel); }
  // Gives back what TryTake or Take took. Thread-safe.
  void Give() {
    taken_.fetch_sub(1, std::memory_order_acq_rel);
    if (waiting_.load(std::memory_order_acquire) > 0) [[unlikely]] {
      std::lock_guard lock(mu_);
      freed_.notify_all();
    }
  }
  // Waits until there may be room, or until `stop` holds (looked at every
  // 100 ms). Thread-safe.
  void WaitFor(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    while (!stop.load() &&
           taken_.load(std::memory_order_acquire) >= limit_.load(std::memory_order_relaxed)) {
      freed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // The limit from now on (connections above it keep their room). Thread-safe.
  void SetLimit(std::size_t limit) {
    limit_.store(limit, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    freed_.notify_all();
  }
  // Room taken now. Thread-safe.
  std::size_t Taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> limit_;
  std::atomic<int> waiting_{0};  // threads in WaitFor
  std::mutex mu_;
  std::condition_variable freed_;
};

}  // namespace qel::runtime
