// Where a connection's outcome becomes known, on either serving path (the
// classic accept loop, a thread's ring) and for every connection, each
// exactly once: judged by the policy's listeners (decide) or dropped unjudged
// (refusal). Either writes the connection's console line into the serving
// thread's batch, counts it with a tally, and fills in the Disposition that the
// path then carries out (disposition.hpp).
//
// The steps before that are the judge's too, so that both paths take them
// alike: the balancer gate (with @proxy, a peer that is not a balancer the
// policy trusts is refused), and what a look at a balancer's PROXY header
// says (judged by the client it names, refused, or handed to the header
// waiter while the rest of it comes). How a path looks (a recv of its own, a
// peek through the ring) is the path's.
//
// The judge holds nothing of a connection: every call is safe from any
// thread once serving has begun (the settings are made before).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/header.hpp"
#include "relay/relayer.hpp"
#include "runtime/console.hpp"
#include "runtime/disposition.hpp"
#include "runtime/header_wait.hpp"
#include "runtime/peer.hpp"
#include "runtime/policy.hpp"
#include "runtime/tally.hpp"

namespace qel::runtime {

// With @log json, the line that ends a relayed connection's story, after
// its decision's line: {"time", "peer" (as the decision's line named it),
// "relayed" (how it ended: relay::EndName), "upstream" ("" when none was
// reached), "from_client" and "to_client" (bytes), "seconds"}.
std::string RelayEndJson(const relay::Ended& e);

class Judge {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // See Backend::OnFault and Backend::OnRefusal.
  using FaultHandler =
      std::function<void(std::string_view listener, std::uint32_t line, std::string_view fault)>;
  using RefusalHandler = std::function<void(std::string_view peer, std::string_view why)>;

  // Judges connections labelled `type` (@type), writing lines in form `log`.
  Judge(std::string type, LogForm log) : type_(std::move(type)), log_(log) {}

  // Settings, made before serving begins.
  void Count(std::shared_ptr<Tally> tally) { tally_ = std::move(tally); }
  void OnFault(FaultHandler handler) { onFault_ = std::move(handler); }
  void OnRefusal(RefusalHandler handler) { onRefusal_ = std::move(handler); }
  // Where a balancer's connection waits while its header is not all there,
  // and for how long: set before the first header is looked at (peeked).
  void WaitIn(HeaderWaiter* waiter, std::chrono::milliseconds deadline) {
    waiter_ = waiter;
    deadline_ = deadline;
  }
  // The tally connections are counted in; null when none.
  Tally* tally() const { return tally_.get(); }

  // A connection was accepted: counted, with a tally; when (the epoch
  // without one), for the time to its decision. Inline, like report: both
  // are on every connection's path.
  TimePoint admitted() const {
    if (!tally_) [[likely]] {
      return {};
    }
    tally_->Accepted();
    return std::chrono::steady_clock::now();
  }

  // The balancer gate, at the accept of a connection from `peer` under
  // `policy`: without @proxy it is judged; from a peer that is not a balancer
  // @proxy names, refused. None: a trusted balancer's, whose header is to be
  // looked at next (then peeked). `acceptedAt`: from admitted().
  std::optional<Disposition> gate(const sockaddr_storage& peer, socklen_t peerLen,
                                  const Policy& policy, LineBatch& lines,
                                  TimePoint acceptedAt) const;
  // What a look at the header of `fd` (a trusted balancer's, from `peer`)
  // said: a complete header is judged by the client it names; a refused one
  // dropped. None: the connection, its header not all there yet, went to the
  // header waiter, which takes it over (when it cannot, it is refused).
  std::optional<Disposition> peeked(const HeaderRead& read, int fd, const sockaddr_storage& peer,
                                    socklen_t peerLen, const PolicyRef& policy, LineBatch& lines,
                                    TimePoint acceptedAt) const;

  // decide, decideRelayed and refusal fill `out`, a fresh Disposition of the
  // caller's (so that none is moved on a connection's path).
  //
  // Judges the connection of `peer` by `policy`: its console line goes to
  // `lines`.
  void decide(const PeerAddress& peer, const Policy& policy, LineBatch& lines, TimePoint acceptedAt,
              Disposition& out) const;
  // Judges by what a complete `header` says, the real peer being `peer`.
  void decideRelayed(const sockaddr_storage& peer, socklen_t peerLen, const proxy::Header& header,
                     const Policy& policy, LineBatch& lines, TimePoint acceptedAt,
                     Disposition& out) const;
  // Drops the connection of `peer` unjudged, for `why` (of sort `kind`): the
  // console line of a drop goes to `lines`.
  void refusal(const PeerAddress& peer, Refusal kind, std::string_view why, LineBatch& lines,
               Disposition& out) const;

  // Tells the fault or refusal handler, once the peer is closed.
  void report(const Disposition& d) const {
    switch (d.report) {
      case Disposition::Report::None:
        return;
      case Disposition::Report::Fault:
        onFault_(d.who, d.line, d.why);
        return;
      case Disposition::Report::Refusal:
        onRefusal_(d.who, d.why);
        return;
    }
  }

 private:
  const std::string type_;
  const LogForm log_;
  std::shared_ptr<Tally> tally_;  // null: nothing counted
  FaultHandler onFault_;
  RefusalHandler onRefusal_;
  HeaderWaiter* waiter_ = nullptr;
  std::chrono::milliseconds deadline_{0};
};

}  // namespace qel::runtime
