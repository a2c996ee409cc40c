// Relaying accepted connections to their upstream service: the relayer takes
// a connection over from a serving thread (Take, which never waits), connects
// to an upstream of its Route (the next one on a refusal or a timeout), sends
// the PROXY header the Route asks for, then moves bytes both ways until both
// directions are closed.
//
// Relaying is done by epoll loops, each over the connections it was given:
// threads of the relayer's own, or loops that serving threads drive
// themselves (Local), so that a connection need not wake a second thread. Bytes move with splice(2)
// through a pipe taken from the thread's pool while bytes are in flight (and given back when it is
// empty); a small message (8 KiB at most) that its receiver takes at once goes by recv and send
// instead, which costs fewer calls. No byte stays in user space from one call to the next and none
// is buffered beyond the pipe: a sender faster than its receiver is slowed by TCP's own
// back-pressure. A connection holds its state (336 bytes on x86-64, its
// sizeof; more only for a client name longer than 15 bytes, and for the PROXY
// header until it is sent) and, in each direction, at most one pipe's
// capacity in the kernel (64 KiB; 1 MiB for the process's first 16 pipes).
//
// What a relay passes on: a side's end of sending (EOF) as the other side's
// end of receiving (shutdown), the answer still flowing the other way; a
// reset on either side as a reset of the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/write.hpp"
#include "relay/route.hpp"

namespace qel::relay {

// How a relayed connection ended.
enum class End : std::uint8_t {
  Closed,         // both directions ended in order
  ClientReset,    // the client reset the connection (or it failed): the upstream was reset
  UpstreamReset,  // the upstream reset the connection (or it failed): the client was reset
  IdleTimeout,    // no byte either way for the Route's idle timeout: both reset
  NoUpstream,     // no upstream could be connected to: the client was reset
  Cut,            // still open when a stop's drain ended: both reset
};
// "closed", "client-reset", "upstream-reset", "idle-timeout", "no-upstream", "cut".
std::string_view EndName(End end);

// What is known of a relayed connection at its end.
struct Ended {
  std::string client;                   // as the console showed it
  std::string upstream;                 // the upstream's name; "" when none was connected
  std::uint64_t fromClient = 0;         // bytes the upstream was sent (a PROXY header not counted)
  std::uint64_t toClient = 0;           // bytes the client was sent
  std::chrono::nanoseconds duration{};  // from Take to the end
  End how = End::Closed;
};

// A connect to an upstream that failed. Reasons: "refused", "timeout",
// "unreachable", "reset", or another error's text.
struct ConnectFailure {
  std::string upstream;
  std::string reason;
};

// A connection handed over to the relayer.
struct Handoff {
  int fd = -1;  // the accepted connection, non-blocking; the relayer's from Take on
  std::shared_ptr<const Route> route;
  // What a PROXY header names, when the Route asks for one: none takes the
  // connection's own peer and local address.
  std::optional<proxy::Addresses> names;
  std::string client;  // the peer as the console shows it, for Ended
};

class Relayer {
  struct Impl;
  struct Loop;

 public:
  // Relays on `threads` threads (at least one), which start with the first
  // Take. How many connections it is given at once is the caller's to bound
  // (the server's is runtime/room.hpp).
  explicit Relayer(unsigned threads);
  Relayer(const Relayer&) = delete;
  Relayer& operator=(const Relayer&) = delete;
  // Cuts what is still relayed (End::Cut) and joins the threads.
  ~Relayer();

  // Called on a relay thread at each connection's end and at each failed
  // connect. Set before the first Take; handlers must be thread-safe.
  void OnEnded(std::function<void(const Ended&)> handler);
  void OnConnectFailed(std::function<void(const ConnectFailure&)> handler);

  // Whether the descriptors handed over have TCP_NODELAY already (accepted
  // from listening sockets that have it, which accepted sockets inherit);
  // else Take sets it. Thread-safe.
  void ClientsHaveNoDelay(bool yes);

  // Takes `h` over: from here the relayer owns its descriptor and counts it
  // in flight. Never waits; thread-safe. After Drain, the connection is cut.
  void Take(Handoff&& h);

  // A relay loop driven by a serving thread rather than by a thread of the
  // relayer's, so that a connection is relayed by the thread that accepted
  // it: no other thread is woken for it, and what its peers sent before the
  // hand-over moves at once. The driver turns it after its Takes and
  // whenever fd() is readable or Turn's wait has passed; it may go before
  // the relayer, not after it. Given up, the loop goes on in a thread of its
  // own until its connections end (or Drain cuts them).
  class Local {
   public:
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    ~Local();

    // Readable (poll(2)) while the loop has events to handle.
    int fd() const;
    // As Relayer::Take, onto this loop. Turn before waiting.
    void Take(Handoff&& h);
    // Handles what is ready, without waiting. Gives how long the driver may
    // wait (for fd()) before turning it again; none: no connection, no limit.
    std::optional<std::chrono::milliseconds> Turn();

   private:
    friend class Relayer;
    Local(Impl& relayer, Loop& loop);
    Impl& relayer_;
    Loop& loop_;
  };
  std::unique_ptr<Local> Attach();

  // Connections taken and not yet ended (an end counts once its OnEnded has
  // returned). Thread-safe.
  std::size_t InFlight() const;

  // Waits up to `grace` for every relayed connection to end on its own, then
  // cuts the rest (both sides reset). Gives how many were cut. Thread-safe;
  // once.
  std::size_t Drain(std::chrono::milliseconds grace);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::relay
