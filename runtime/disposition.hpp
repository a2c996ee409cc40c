// The seam between judging a connection and what then happens to it.
//
// A connection's outcome becomes known once, in the judge (judge.hpp), as a
// Disposition: its fate, and what the fault or refusal handler is to hear
// once the peer is closed. Each serving path carries a Disposition out in one
// place of its own: ClassicDisposer::Dispose (classic.cpp, one system call at
// a time) and RingServer::dispose (ring.cpp, a chain on the thread's ring).
// Nothing else touches a judged connection's socket, but the relayer
// (relay/relayer.hpp), to which both hand a connection to be relayed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/write.hpp"
#include "relay/route.hpp"

namespace qel::runtime {

inline constexpr std::string_view kBanner = "QE Accepted Connection\n";

// How the banner is sent, on either path. It cannot block: a fresh socket's
// send buffer is empty. MSG_MORE holds it back until the close that always
// follows, which then adds its FIN to the banner's segment: the peer gets the
// banner and the end in one segment instead of two, and the kernel does one
// segment's work less on each side of the connection.
inline constexpr int kBannerSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE;

// What is done with a judged connection's socket. Close and Banner end with
// it closed in order: what the peer sent is discarded first, so that the
// close is a FIN and not a reset. Relay hands it to the relayer.
//
// A new fate goes here; the judge picks it where it picks the others
// (Judge::decide), and -Wswitch then names the two places that must carry it
// out (ClassicDisposer::Dispose and RingServer::dispose). The judging itself,
// the console lines and the reports do not change.
enum class Fate : std::uint8_t {
  Close,   // dropped (judged so, or refused unjudged): nothing sent
  Banner,  // accepted: the banner, in one segment with the FIN
  Relay,   // accepted under @upstream: relayed to the upstream service, no banner
};

// A connection's outcome, known once it is judged or refused: its console
// line is in the batch by then. What remains is the peer's (its fate), then,
// after the close, a word to the fault or refusal handler.
struct Disposition {
  Fate fate = Fate::Close;
  enum class Report : std::uint8_t { None, Fault, Refusal } report = Report::None;
  std::string who;         // the faulted listener, or the refused peer as the console shows it
  std::string why;         // the fault's text, or why the peer was refused
  std::uint32_t line = 0;  // a fault's source line, 0 when not known
  // Relay: where to (the policy's route), the peer as the console showed it,
  // and, behind a balancer, the client and address its header named (for
  // the PROXY header the upstream may be sent).
  std::shared_ptr<const relay::Route> route;
  std::string client;
  std::optional<proxy::Addresses> names;
};

}  // namespace qel::runtime
