// Counts of what the backend does with its connections, for metrics: taken
// on every connection, so they cost a few plain stores and no lock.
//
// Each thread that counts gets its own slot (a cache line or more of its
// own), which only it writes; readers add the slots up. A connection's
// decision is counted by its listener's place in the policy it was judged
// under: each policy given to Serve has its own rows (one a thread), so a
// reload changes nothing for the connections still under the old policy.
// Once a policy is gone (no connection holds it any more), its counts are
// added, by listener name, to running totals, so that no count ever goes
// down across a reload.
//
// Meant for one tally a process: a thread that counts in one, then another,
// then the first again takes a new slot at each change (tests make several,
// one after another). Nothing here knows a metrics format; Read gives plain
// numbers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/relayer.hpp"
#include "runtime/header_wait.hpp"
#include "runtime/listener.hpp"
#include "runtime/policy.hpp"

namespace qel::runtime {

// The upper bounds of the decision-time buckets, in nanoseconds: from 5
// microseconds (a policy judged at once) to 5 seconds (a balancer's header
// that came late). A last bucket holds what is above them.
inline constexpr std::array<std::uint64_t, 19> kDecisionBoundsNanos = {
    5'000,       10'000,      25'000,        50'000,        100'000,      250'000,    500'000,
    1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,   50'000'000, 100'000'000,
    250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};

// The upper bounds of the relayed connections' duration buckets, in
// milliseconds: from 1 ms to an hour. A last bucket holds what is above.
inline constexpr std::array<std::uint64_t, 16> kRelayBoundsMillis = {
    1,      5,      10,     50,      100,     500,       1'000,     5'000,
    10'000, 30'000, 60'000, 300'000, 600'000, 1'800'000, 3'600'000, 7'200'000};

// The listener name a decision that no listener made is counted under (the
// policy's default decided: @default), as `@log json` names it.
inline constexpr std::string_view kDefaultListener = "default";

// The ways a relayed connection ends (relay::End).
inline constexpr std::size_t kRelayEnds = 6;

// Everything counted so far, added up.
struct TallyTotals {
  std::uint64_t accepted = 0;  // connections taken from the kernel
  std::uint64_t inFlight = 0;  // accepted and not yet closed (waiting for a header included)
  // Dropped unjudged (a PROXY header refused), by Refusal.
  std::array<std::uint64_t, kRefusalKinds> refused{};
  struct Decisions {
    std::uint64_t accepted = 0;
    std::uint64_t dropped = 0;
    std::uint64_t faulted = 0;  // dropped by the listener's fault
    bool operator==(const Decisions&) const = default;
  };
  // Judged connections by the listener that decided (kDefaultListener when
  // none did), every listener of a policy served so far included.
  std::map<std::string, Decisions, std::less<>> decisions;
  // Time from accept to decision of the judged connections: a count per
  // bucket of kDecisionBoundsNanos and one above, not cumulative; their sum.
  std::array<std::uint64_t, kDecisionBoundsNanos.size() + 1> decisionTime{};
  double decisionSeconds = 0;
  // Relayed connections (@upstream): handed to the relayer, ended (by how,
  // relay::End's order), the bytes each way, their durations (a count per
  // bucket of kRelayBoundsMillis and one above; their sum), and the failed
  // connects to upstreams by upstream and reason.
  bool relaying = false;  // a policy served so far has @upstream
  std::uint64_t relayed = 0;
  std::array<std::uint64_t, kRelayEnds> relayEnded{};
  std::uint64_t fromClient = 0, toClient = 0;
  std::array<std::uint64_t, kRelayBoundsMillis.size() + 1> relayTime{};
  double relaySeconds = 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> connectFailures;
  std::uint64_t reloads = 0;        // policies reloaded
  std::uint64_t reloadsFailed = 0;  // reloads refused (the running policy stayed)
  // The policy served now: its listener count and its sets' sizes by global.
  std::size_t listeners = 0;
  std::vector<std::pair<std::string, std::size_t>> sets;
};

class Tally {
 public:
  using Clock = std::chrono::steady_clock;

  Tally();
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Per connection, from any thread, without a lock (but for a thread's
  // first count, and its first decision under a policy newly served).
  void Accepted();
  // The connection was judged under `policy` (given to Serve before) with
  // `outcome`, and is closed; `acceptedAt` is when it was accepted (the
  // epoch: just now).
  void Decided(const Policy& policy, const Outcome& outcome, Clock::time_point acceptedAt);
  // The connection was dropped unjudged, and is closed.
  void Refused(Refusal kind);

  // A connection was handed to the relayer; a relayed connection ended; a
  // connect to `upstream` failed for `reason`. From any thread.
  void Relayed();
  void RelayEnded(const relay::Ended& e);
  void ConnectFailed(std::string_view upstream, std::string_view reason);

  // From now on connections may be judged under `policy`, which is also the
  // one Read reports on. Thread-safe.
  void Serve(const PolicyRef& policy);
  // A reload was asked for: it replaced the policy, or was refused. Thread-safe.
  void Reloaded(bool replaced);

  // Everything so far. Thread-safe.
  TallyTotals Read() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  // Only the owning thread writes: no read-modify-write is needed.
  static void bump(Counter& c, std::uint64_t by = 1) {
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
  struct alignas(64) Slot;
  struct alignas(64) Line;
  struct Book;
  struct Local;
  Local& local();
  Line* rowFor(const Policy& policy, Local& l);
  void foldGone() const;  // under mu_

  const std::uint64_t id_;  // this tally among every one the process made
  // Changes at every Serve and fold: a thread's remembered row is looked up again.
  mutable std::atomic<std::uint64_t> epoch_{1};
  mutable std::mutex mu_;  // guards what follows
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::vector<std::unique_ptr<Book>> books_;  // one a policy still held
  mutable std::map<std::string, TallyTotals::Decisions, std::less<>> folded_;
  std::uint64_t reloads_ = 0, reloadsFailed_ = 0;
  // Relayed connections: counted on the relay threads, a few a connection.
  struct Relays {
    std::atomic<std::uint64_t> relayed{0};
    std::array<std::atomic<std::uint64_t>, kRelayEnds> ended{};
    std::atomic<std::uint64_t> fromClient{0}, toClient{0}, nanos{0};
    std::array<std::atomic<std::uint64_t>, kRelayBoundsMillis.size() + 1> time{};
  } relays_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> connectFailures_;  // under mu_
  bool relaying_ = false;                                                         // under mu_
  std::size_t listeners_ = 0;
  std::vector<std::pair<std::string, std::size_t>> sets_;
};

}  // namespace qel::runtime
