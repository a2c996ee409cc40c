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
// all), or one system call at a time (classic.cpp) where io_uring is missing
// or refused. Both ways judge and report a connection through the one judge
// (judge.hpp), and carry out its Disposition (disposition.hpp) alike.
//
// With a Tally (Count), every connection is counted as it is accepted and as
// it is judged or refused (runtime/tally.hpp); without one nothing is.
//
// The backend serves one Policy at a time. Replace swaps in a new one for
// connections accepted afterwards; a connection keeps the policy it started
// with. Serving threads notice a new policy through a version number, so the
// per-connection path takes no lock (policy_in_force.hpp).
//
// backend.cpp holds the backend's life (Start, Stop, Replace), over the
// listening socket of listen_socket.hpp; classic.cpp and ring.cpp serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "relay/relayer.hpp"
#include "runtime/console.hpp"
#include "runtime/disposition.hpp"
#include "runtime/header_wait.hpp"
#include "runtime/judge.hpp"
#include "runtime/peer.hpp"
#include "runtime/policy.hpp"
#include "runtime/policy_in_force.hpp"
#include "runtime/ring.hpp"
#include "runtime/room.hpp"
#include "runtime/tally.hpp"

namespace qel::runtime {

// How connections are served: io_uring where the kernel allows it, else one
// system call at a time (Auto); or either way alone.
enum class IoPath { Auto, Classic, Uring };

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
  using FaultHandler = Judge::FaultHandler;
  void OnFault(FaultHandler handler) { judge_.OnFault(std::move(handler)); }

  // Called after a connection that had to begin with a PROXY header was
  // dropped unjudged (the peer is closed by then), with the real peer as the
  // console shows it and why. On a serving thread or the header waiter's;
  // set it before Start; the handler must be thread-safe.
  using RefusalHandler = Judge::RefusalHandler;
  void OnRefusal(RefusalHandler handler) { judge_.OnRefusal(std::move(handler)); }
  // How long a balancer's header may take (kHeaderDeadline unless set
  // before Start).
  void SetHeaderDeadline(std::chrono::milliseconds deadline) { headerDeadline_ = deadline; }

  // Called on a relay thread when a connect to an upstream failed (the next
  // one is tried, if any). Set it before Start; thread-safe.
  using ConnectFailedHandler = std::function<void(const relay::ConnectFailure&)>;
  void OnConnectFailed(ConnectFailedHandler handler) { onConnectFailed_ = std::move(handler); }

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
  // served (for up to a few seconds), relayed connections are given the
  // policy's @drain_timeout to finish (the rest are cut), then Start
  // returns. Thread-safe; not for use in a signal handler.
  void Stop();
  // After Start has returned: the console lines that could not be written
  // (the output failed, or did not take them before the stop's deadline).
  std::size_t LinesNotWritten() const { return notWritten_; }
  // After Start has returned: the relayed connections cut at the drain's end.
  std::size_t RelayedCut() const { return cut_; }

  const std::string Port;
  const std::string Type;
  const bool ReusePort;  // SO_REUSEPORT on the listening socket
  // How decisions are written (@log): kept for the process's life, like the port.
  const LogForm Log;

 private:
  // `beat` counts this thread's steps: odd while it serves a connection.
  // Through a ring where one can be made, else one system call at a time.
  void acceptLoop(std::atomic<std::uint64_t>& beat);
  // Serves what waits in the listen queue, once Stop has been asked.
  void drainQueue();
  // The next connection from the listening sockets (waiting for one), or -1
  // with errno; `peer` and `len` as accept4 fills them.
  int acceptNext(sockaddr_storage& peer, socklen_t& len);
  // Makes the relayer (its threads start with its first connection) and its
  // handlers.
  void makeRelayer();
  // Lets relayed connections finish, for the policy's drain time at most,
  // then cuts the rest and says so.
  void drainRelayed();
  // The header waiter, which hands the connections it takes over to this
  // backend's judge and disposes of them one system call at a time.
  std::unique_ptr<HeaderWaiter> makeWaiter();

  Console& console_ = StdoutConsole();
  Judge judge_;
  std::function<void()> onReady_;
  std::deque<std::atomic<std::uint64_t>> beats_;  // one a serving thread, made by Start
  std::vector<std::uint64_t> beatsSeen_;          // at the last Responsive, under mu_
  std::chrono::milliseconds headerDeadline_ = kHeaderDeadline;
  std::unique_ptr<HeaderWaiter> waiter_;  // made by Start
  std::vector<int> listenFds_;            // one a bind address, or one on every address
  std::vector<std::thread> workers_;
  PolicyInForce policy_;
  Room room_{0};  // the bound on relayed connections
  std::unique_ptr<relay::Relayer> relayer_;
  ConnectFailedHandler onConnectFailed_;
  std::size_t cut_ = 0;
  // Guards the tally's policy, beats_, deferred_ and listenFds_'s changes;
  // taken before policy_'s own lock when both are.
  std::mutex mu_;
  bool deferred_ = false;  // TCP_DEFER_ACCEPT is on (the policy has @proxy)
  std::atomic<bool> stopping_{false};
  std::size_t notWritten_ = 0;
  IoPath ioPath_ = IoPath::Auto;
  bool useRing_ = false;    // decided by Start
  unsigned ringSlots_ = 0;  // connections a serving thread's ring holds at most
};

std::unique_ptr<Backend> NewBackend(PolicyRef policy);

}  // namespace qel::runtime
