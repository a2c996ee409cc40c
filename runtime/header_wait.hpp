// The PROXY protocol header of a connection from a trusted balancer, read
// without ever waiting on the peer.
//
// ReadHeader looks at what has arrived (a peek of at most
// proxy::kMaxHeaderBytes, which always decides) and, once a whole header is
// there, takes exactly its bytes off the socket: the client's own bytes stay
// where they are, never read as header. Most balancers send the header with
// the connection's first segment, so the accepting thread judges most
// connections at once; one whose header has not all arrived goes to the
// HeaderWaiter, one thread that watches every such connection (epoll, edge
// triggered) and hands each on when its header is complete, or refuses it at
// its deadline. A peer that sends nothing, or a byte a second, costs a
// descriptor and a few hundred bytes there, and no serving thread.
//
// The waiter knows nothing of policies or consoles: what to do with a
// connection is the owner's (the two handlers), so that another way of
// waiting for bytes can use ReadHeader's decision alone.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/header.hpp"
#include "runtime/policy.hpp"

namespace qel::runtime {

// Why a connection that had to begin with a PROXY header is dropped
// unjudged, by kind (for counting; the text that goes with it says more).
enum class Refusal : std::uint8_t {
  Untrusted,  // not from a balancer the policy trusts
  Malformed,  // not a PROXY protocol header
  Closed,     // the peer closed or reset the connection before a whole header
  Late,       // no whole header by its deadline, or before the server stopped
  Failed,     // the server could not wait for the header (out of resources)
};
inline constexpr std::size_t kRefusalKinds = 5;
// "untrusted", "malformed", "closed", "late", "failed".
std::string_view RefusalName(Refusal kind);

// What a connection's bytes say so far.
struct HeaderRead {
  enum class State {
    Complete,  // `header` read, and its bytes taken off the socket
    Waiting,   // a proper prefix of a header so far (or nothing yet)
    Refused,   // no header can come: `why`
  };
  State state = State::Waiting;
  proxy::Header header;
  std::string why;
  Refusal refusal = Refusal::Malformed;  // when Refused
};

// Reads the header at the start of non-blocking socket `fd`'s stream.
HeaderRead ReadHeader(int fd);

// What a peek at the start of a stream says: `result` is what recv(2) with
// MSG_PEEK gave (the byte count, or -errno) and `bytes` what it peeked at.
// A Complete header's bytes are still on the socket; whoever peeked takes
// them (or discards them with the rest of the input at the close).
HeaderRead JudgePeek(const std::uint8_t* bytes, long result);

// How long a trusted balancer's connection may take to send its whole PROXY
// header (the protocol asks for at least 3 seconds, a TCP retransmission).
inline constexpr std::chrono::milliseconds kHeaderDeadline{3000};

// A connection waiting for its header.
struct PendingConnection {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  PolicyRef policy;  // the policy it was accepted under
  std::chrono::steady_clock::time_point deadline;
  // When it was accepted, if the owner keeps that (for counting).
  std::chrono::steady_clock::time_point acceptedAt = {};
};

class HeaderWaiter {
 public:
  // Called on the waiter's thread; each takes the connection over (and
  // closes it). `why` says why no header will be read, `kind` what sort
  // of reason that is.
  using Complete = std::function<void(PendingConnection&, const proxy::Header&)>;
  using Refuse = std::function<void(PendingConnection&, Refusal kind, std::string_view why)>;

  HeaderWaiter(Complete complete, Refuse refuse, std::string deadlineText);
  HeaderWaiter(const HeaderWaiter&) = delete;
  HeaderWaiter& operator=(const HeaderWaiter&) = delete;
  ~HeaderWaiter();  // Finish with no time to drain

  // Hands `c` over; its deadline is set by the caller. The waiting thread
  // starts with the first connection. Thread-safe. Gives the empty text, or
  // why the connection cannot wait (it is then still the caller's).
  std::string Add(PendingConnection c);
  // Waits until every connection handed over has been completed or refused:
  // each by its deadline, and all within `drain` (those still waiting then
  // are refused). Add must not be called from now on.
  void Finish(std::chrono::milliseconds drain);

 private:
  void loop();

  const Complete complete_;
  const Refuse refuse_;
  const std::string deadlineText_;  // "3 seconds", for the refusal at the deadline

  std::mutex mu_;  // guards what follows
  std::vector<PendingConnection> inbox_;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point drainEnd_;  // once finishing_
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: the inbox has work, or Finish
  std::thread thread_;
};

}  // namespace qel::runtime
