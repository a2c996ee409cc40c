// Where a policy with @upstream sends the connections it accepts: the
// upstream services (resolved when the policy is loaded), how the relayed
// stream begins (a PROXY header or not) and the time limits of a relayed
// connection. Built once per loaded policy and never changed afterwards but
// for the upstreams' round-robin turn and failure marks, which are atomics:
// any number of threads may use one Route at once. A relayed connection
// holds its Route to its end, so a reload changes nothing for it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sets/endpoint.hpp"
#include "stdlib/result.hpp"

namespace qel::relay {

using Clock = std::chrono::steady_clock;

// One address of an upstream service.
struct Upstream {
  std::string name;  // as @upstream wrote it ("db.internal:5432"), for logs and metrics
  sockaddr_storage address{};
  socklen_t length = 0;
};

// How the relayed stream begins (@upstream_proxy).
enum class HeaderForm : std::uint8_t { None, V1, V2 };

// An upstream that failed to connect is passed over for this long, unless
// every upstream has failed.
inline constexpr std::chrono::seconds kFailedUpstreamRest{10};

class Route {
 public:
  // `upstreams` is not empty. A timeout of zero is none: a connect then
  // waits for the kernel to give up, a relayed connection may idle for ever.
  // `failedRest` is kFailedUpstreamRest but where a test needs it short.
  Route(std::vector<Upstream> upstreams, HeaderForm header,
        std::chrono::milliseconds connectTimeout, std::chrono::milliseconds idleTimeout,
        std::chrono::milliseconds failedRest = kFailedUpstreamRest);
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  const std::vector<Upstream>& upstreams() const { return upstreams_; }
  HeaderForm header() const { return header_; }
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
  std::chrono::milliseconds idleTimeout() const { return idleTimeout_; }

  // The upstream to try next, round robin, passing over those that failed
  // within kFailedUpstreamRest of `now` unless all have. Thread-safe.
  std::size_t Next(Clock::time_point now) const;
  // Of the `count` upstreams from `from` on (round the list), the first not
  // resting at `now`, or `from` when all are. A relayed connection walks the
  // list once from Next's answer with it, so it tries each upstream at most
  // once. Thread-safe.
  std::size_t Pick(std::size_t from, std::size_t count, Clock::time_point now) const;
  // Upstream `i` failed to connect at `now` / connected. Thread-safe.
  void Failed(std::size_t i, Clock::time_point now) const;
  void Connected(std::size_t i) const;

 private:
  std::vector<Upstream> upstreams_;
  HeaderForm header_;
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds idleTimeout_;
  std::chrono::milliseconds failedRest_;
  mutable std::atomic<std::size_t> turn_{0};
  // Per upstream: when it last failed (steady clock ticks), 0 when it has not
  // or has connected since.
  std::unique_ptr<std::atomic<std::int64_t>[]> failedAt_;

  bool resting(std::size_t i, Clock::time_point now) const;
};

// Resolves each HOST:PORT (a name through the system's resolver; every
// address a name gives is an upstream of its own, in the order given) into a
// Route, or says which one does not resolve and why ("'db.internal:5432'
// does not resolve: Name or service not known").
stdlib::Result<std::shared_ptr<const Route>, std::string> Resolve(
    const std::vector<sets::HostPort>& upstreams, HeaderForm header,
    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds idleTimeout);

}  // namespace qel::relay
