// The TCP backend: listens on a port of every local address (IPv4 and IPv6),
// runs the listeners for each connection, reports the outcome on the console
// (a line of text; with @log json, one JSON object that also names the
// listener that decided and its fault), sends the banner to accepted peers
// and closes; a listener's fault goes to a handler of the embedder's (the
// console line stays that of any drop).
//
// Connections are served by a fixed set of threads that each accept and then
// handle one connection at a time. Handling never waits for the peer: nothing
// is read (but a trusted balancer's PROXY header, without waiting for it, see
// below), the banner fits the empty send buffer and is sent without blocking,
// so a slow or silent peer cannot hold up the next accept.
//
// With @proxy, a connection from a balancer the policy trusts is judged by
// the client its PROXY protocol header names (see header_wait.hpp: the
// header is read without holding a serving thread); any other connection is
// dropped unjudged, and so is a balancer's connection whose header is
// malformed or late, each with the console line of a drop and a word to the
// embedder's refusal handler.
//
// How the serving threads talk to the kernel: by default through an io_uring
// of their own (see ring.cpp: a batch of connections, their accepts, the
// header peeks, banners, discards and closes, costs a few system calls in
// all), or one system call at a time where io_uring is missing or refused.
// Both ways judge, report and close a connection alike.
//
// With a Tally (Count), every connection is counted as it is accepted and as
// it is judged or refused (runtime/tally.hpp); without one nothing is.
//
// The backend serves one Policy at a time. Replace swaps in a new one for
// connections accepted afterwards; a connection keeps the policy it started
// with. Serving threads notice a new policy through a version number, so the
// per-connection path takes no lock.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/header.hpp"
#include "runtime/console.hpp"
#include "runtime/header_wait.hpp"
#include "runtime/policy.hpp"
#include "runtime/tally.hpp"
#include "sets/address.hpp"

namespace qel::runtime {

inline constexpr std::string_view kBanner = "QE Accepted Connection\n";

// How the banner is sent, on either path. It cannot block: a fresh socket's
// send buffer is empty. MSG_MORE holds it back until the close that always
// follows, which then adds its FIN to the banner's segment: the peer gets the
// banner and the end in one segment instead of two, and the kernel does one
// segment's work less on each side of the connection.
inline constexpr int kBannerSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE;

// How long a trusted balancer's connection may take to send its whole PROXY
// header (the protocol asks for at least 3 seconds, a TCP retransmission).
inline constexpr std::chrono::milliseconds kHeaderDeadline{3000};

struct PeerAddress;

// How connections are served: io_uring where the kernel allows it, else one
// system call at a time (Auto); or either way alone.
enum class IoPath { Auto, Classic, Uring };

// Why this process cannot serve through io_uring (the rings cannot be made,
// or the kernel lacks an operation they need); the empty text when it can.
std::string UringUnavailable();

class Backend {
 public:
  // Serves `policy` on the port its @listen names, labelled with its @type,
  // writing decisions in the form its @log names.
  explicit Backend(PolicyRef policy);

  // Opens the listening socket, prints the listening line and serves until
  // Stop. Returns the reason when the socket cannot be opened, and the empty
  // text after a Stop, once every connection in hand has been served and every
  // console line written.
  std::string Start();

  // Serves one accepted connection as from `peer` with `policy` to its end
  // and closes it.
  void handleConnection(int fd, const PeerAddress& peer, const Policy& policy);

  // Called on the serving thread after a listener's fault has dropped a
  // connection (the peer is closed by then), with the listener's name, the
  // source line of the instruction that faulted (0 when not known) and the
  // fault's text. Set it before Start; the handler must be thread-safe.
  using FaultHandler =
      std::function<void(std::string_view listener, std::uint32_t line, std::string_view fault)>;
  void OnFault(FaultHandler handler) { onFault_ = std::move(handler); }

  // Called after a connection that had to begin with a PROXY header was
  // dropped unjudged (the peer is closed by then), with the real peer as the
  // console shows it and why. On a serving thread or the header waiter's;
  // set it before Start; the handler must be thread-safe.
  using RefusalHandler = std::function<void(std::string_view peer, std::string_view why)>;
  void OnRefusal(RefusalHandler handler) { onRefusal_ = std::move(handler); }
  // How long a balancer's header may take (kHeaderDeadline unless set
  // before Start).
  void SetHeaderDeadline(std::chrono::milliseconds deadline) { headerDeadline_ = deadline; }

  // How connections are served (IoPath::Auto unless set before Start).
  void SetIoPath(IoPath path) { ioPath_ = path; }

  // Counts every connection in `tally` from now on, and tells it of every
  // policy served. Set it before Start.
  void Count(std::shared_ptr<Tally> tally);

  // Called once the port is open and the listening line written, before the
  // first connection is served. Set it before Start.
  void OnReady(std::function<void()> handler) { onReady_ = std::move(handler); }

  // For a watchdog that asks every so often: false when some serving thread
  // has been on the same connection since the previous call (serving never
  // waits for a peer, so that thread is stuck); true otherwise, idle or not.
  // Thread-safe.
  bool Responsive();

  // Uses `next` for connections accepted from now on; its port and label are
  // not applied (the socket stays as it is). Returns once every serving
  // thread has let go of the policy before (a second at most, when one
  // cannot: it waits for room on the console). Thread-safe.
  void Replace(PolicyRef next);
  // Stops accepting: connections already waiting to be accepted are still
  // served (for up to a few seconds), then Start returns. Thread-safe; not
  // for use in a signal handler.
  void Stop();
  // After Start has returned: the console lines that could not be written
  // (the output failed, or did not take them before the stop's deadline).
  std::size_t LinesNotWritten() const { return notWritten_; }

  const std::string Port;
  const std::string Type;
  const bool ReusePort;  // SO_REUSEPORT on the listening socket
  // How decisions are written (@log): kept for the process's life, like the port.
  const LogForm Log;

 private:
  friend class RingServer;

  // Console lines a serving thread has made and not yet handed to the console.
  struct LineBatch {
    std::string text;
    std::size_t lines = 0;
  };
  // A connection's outcome, known once it is judged or refused: its console
  // line is in the batch by then. What remains is the peer's (the banner, or
  // not, then an orderly close), then, after the close, a word to the fault
  // or refusal handler.
  struct Decision {
    bool banner = false;  // send the banner before the close
    enum class Report : std::uint8_t { None, Fault, Refusal } report = Report::None;
    std::string who;         // the faulted listener, or the refused peer as the console shows it
    std::string why;         // the fault's text, or why the peer was refused
    std::uint32_t line = 0;  // a fault's source line, 0 when not known
  };
  // Where a decided connection goes: sent its banner (or not) and closed,
  // one system call at a time or through a serving thread's ring.
  class Finisher {
   public:
    // Console lines of connections decided here, handed to the console no
    // later than their banners go out.
    LineBatch lines;
    virtual void Finish(int fd, Decision decision) = 0;

   protected:
    ~Finisher() = default;
  };
  class ClassicFinisher;
  using TimePoint = std::chrono::steady_clock::time_point;

  // `beat` counts this thread's steps: odd while it serves a connection.
  void acceptLoop(std::atomic<std::uint64_t>& beat);
  // Serves through a ring of this thread's own until Stop (the queue
  // drained): true; false, having served nothing, when no ring can be made.
  bool ringLoop(std::atomic<std::uint64_t>& beat, PolicyRef& policy, std::uint64_t& seen);
  // Serves what waits in the listen queue, once Stop has been asked.
  void drainQueue();
  // An accept failed with `err`: false when it is to be tried again at once;
  // else it is logged and `backoff`, the pause before the next try, grows.
  static bool acceptFailed(int err, std::chrono::milliseconds& backoff);
  // Serves `fd`, accepted from `peer` under `policy`: at once, or, with
  // @proxy, once its header is read.
  void serve(int fd, const sockaddr_storage& peer, socklen_t peerLen, const PolicyRef& policy,
             Finisher& finisher);
  // A connection was accepted: counted, with a tally; when (the epoch
  // without one), for the time to its decision.
  TimePoint admitted();
  // Hands `fd` (a trusted balancer's, its header not all there yet) to the
  // header waiter, or refuses it when it cannot wait.
  void awaitHeader(int fd, const sockaddr_storage& peer, socklen_t peerLen, const PolicyRef& policy,
                   const PeerAddress& real, Finisher& finisher, TimePoint acceptedAt);
  // decide and refusal are where a connection's outcome becomes known, on
  // either path and for every connection, each exactly once.
  //
  // Judges the connection of `peer` by `policy`: its console line goes to
  // `lines`. `acceptedAt`: from admitted().
  Decision decide(const PeerAddress& peer, const Policy& policy, LineBatch& lines,
                  TimePoint acceptedAt);
  // Drops the connection of `peer` unjudged, for `why` (of sort `kind`): the
  // console line of a drop goes to `lines`.
  Decision refusal(const PeerAddress& peer, Refusal kind, std::string_view why, LineBatch& lines);
  // Judges by what a complete `header` says, the real peer being `peer`.
  Decision decideRelayed(const sockaddr_storage& peer, socklen_t peerLen,
                         const proxy::Header& header, const Policy& policy, LineBatch& lines,
                         TimePoint acceptedAt);
  // Tells the fault or refusal handler, once the peer is closed.
  void report(const Decision& decision);
  // Hands the batch's lines to the console and empties it.
  void writeLines(LineBatch& lines);
  // Takes the current policy into `mine` if Replace has run since `seen`.
  void refresh(PolicyRef& mine, std::uint64_t& seen);
  static void closeInOrder(int fd);

  Console& console_ = StdoutConsole();
  FaultHandler onFault_;
  RefusalHandler onRefusal_;
  std::function<void()> onReady_;
  std::shared_ptr<Tally> tally_;                  // null: nothing counted
  std::deque<std::atomic<std::uint64_t>> beats_;  // one a serving thread, made by Start
  std::vector<std::uint64_t> beatsSeen_;          // at the last Responsive, under mu_
  std::chrono::milliseconds headerDeadline_ = kHeaderDeadline;
  std::unique_ptr<HeaderWaiter> waiter_;  // made by Start
  int listenFd_ = -1;
  std::vector<std::thread> workers_;
  // Every thread in acceptLoop, the caller of Start included, and the policy
  // version it serves with (its `seen`, written under mu_).
  struct ServingThread {
    pthread_t thread;
    const std::uint64_t* seen;
  };
  std::vector<ServingThread> serving_;
  std::mutex mu_;          // guards policy_, serving_, deferred_ and listenFd_'s changes
  bool deferred_ = false;  // TCP_DEFER_ACCEPT is on (the policy has @proxy)
  PolicyRef policy_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_{0};
  std::size_t notWritten_ = 0;
  IoPath ioPath_ = IoPath::Auto;
  bool useRing_ = false;    // decided by Start
  unsigned ringSlots_ = 0;  // connections a serving thread's ring holds at most
};

std::unique_ptr<Backend> NewBackend(PolicyRef policy);

// The peer's address as the console shows it ("1.2.3.4:5", "[::1]:5"), and
// its IP text and port as scripts see them (an IPv4 peer on an IPv6 socket is
// shown as plain IPv4).
struct PeerAddress {
  std::string remote;
  std::string ip;
  std::int64_t port = 0;
  std::optional<sets::Address> address;  // `ip` as a number; none for "unknown"
};
PeerAddress DescribePeer(const sockaddr_storage& peer, socklen_t len);
// The client a PROXY header of kind Proxy names, described as a peer of that
// address would be (an IPv4-mapped IPv6 address as plain IPv4).
PeerAddress DescribeClient(const proxy::Header& header);

}  // namespace qel::runtime
