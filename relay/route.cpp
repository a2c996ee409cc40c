// The Route's round robin and failure marks, and the resolving of @upstream's
// HOST:PORT list into addresses.
#include "relay/route.hpp"

#include <netdb.h>

#include <cstring>
#include <utility>

namespace qel::relay {

// The failure marks are sized from upstreams_, not from the parameter, which is empty once moved
// from. This relies on upstreams_ being declared before failedAt_, since members are initialised
// in declaration order.
Route::Route(std::vector<Upstream> upstreams, HeaderForm header,
             std::chrono::milliseconds connectTimeout, std::chrono::milliseconds idleTimeout,
             std::chrono::milliseconds failedRest)
    : upstreams_(std::move(upstreams)),
      header_(header),
      connectTimeout_(connectTimeout),
      idleTimeout_(idleTimeout),
      failedRest_(failedRest),
      failedAt_(new std::atomic<std::int64_t>[upstreams_.size()]) {
  for (std::size_t i = 0; i < upstreams_.size(); ++i) failedAt_[i].store(0);
}

// The bound is strict: with a rest of 10 s, an upstream that failed at 100 s is passed over at 109
// s and eligible again at 110 s. Relaxed order is enough, as the mark publishes no other data.
bool Route::resting(std::size_t i, Clock::time_point now) const {
  const std::int64_t at = failedAt_[i].load(std::memory_order_relaxed);
  return at != 0 && now.time_since_epoch().count() - at <
                        std::chrono::duration_cast<Clock::duration>(failedRest_).count();
}

std::size_t Route::Next(Clock::time_point now) const {
  const std::size_t n = upstreams_.size();
  // The turn advances by one whatever Pick skips, so a resting upstream's turns go to the one
  // after it: of three with number 1 resting, turns 0, 1, 2 give 0, 2, 2.
  return Pick(turn_.fetch_add(1, std::memory_order_relaxed) % n, n, now);
}

std::size_t Route::Pick(std::size_t from, std::size_t count, Clock::time_point now) const {
  const std::size_t n = upstreams_.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (!resting((from + k) % n, now)) return (from + k) % n;
  }
  // With all of them resting, one is still tried rather than none.
  return from % n;
}

void Route::Failed(std::size_t i, Clock::time_point now) const {
  // 0 means "has not failed": a failure at the clock's very origin is moved a tick.
  const std::int64_t at = now.time_since_epoch().count();
  failedAt_[i].store(at == 0 ? 1 : at, std::memory_order_relaxed);
}

void Route::Connected(std::size_t i) const {
  // Loaded first: most connects succeed where nothing failed, and a store
  // would make every connecting thread write the shared line.
  if (failedAt_[i].load(std::memory_order_relaxed) != 0) {
    failedAt_[i].store(0, std::memory_order_relaxed);
  }
}

stdlib::Result<std::shared_ptr<const Route>, std::string> Resolve(
    const std::vector<sets::HostPort>& upstreams, HeaderForm header,
    std::chrono::milliseconds connectTimeout, std::chrono::milliseconds idleTimeout) {
  std::vector<Upstream> resolved;
  for (const sets::HostPort& hp : upstreams) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type, and each would
    // become an upstream.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (hp.literal ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    const std::string port = std::to_string(hp.port);
    const int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
      return stdlib::Fail("'" + hp.Text() + "' does not resolve: " + gai_strerror(rc));
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      // Keeps the memcpy below within u.address.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Upstream u;
      u.name = hp.Text();
      std::memcpy(&u.address, a->ai_addr, a->ai_addrlen);
      u.length = a->ai_addrlen;
      resolved.push_back(std::move(u));
    }
    freeaddrinfo(list);
  }
  // An empty list must not reach Route, whose Next takes the turn modulo the list's size.
  if (resolved.empty()) return stdlib::Fail(std::string("no upstream to relay to"));
  return std::shared_ptr<const Route>(
      std::make_shared<Route>(std::move(resolved), header, connectTimeout, idleTimeout));
}

}  // namespace qel::relay
