// The classic serving path, one system call at a time: the accept loop, the
// drain of the listen queue at a stop, and the one place where this path
// carries out a judged connection's fate (ClassicDisposer::Dispose), for the
// connections it accepts and for those the header waiter hands on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/backend.hpp"
#include "runtime/listen_socket.hpp"
#include "runtime/ring.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

// "3 seconds", "250 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    const auto s = d.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(d.count()) + " ms";
}

// Closes `fd` with a FIN, not a reset, whatever the peer sent.
void closeInOrder(int fd) {
  // Closing with unread input resets the connection, which can destroy the
  // banner on its way and turns a dropped peer's orderly close into a reset:
  // discard (unlooked-at) what the peer sent first. MSG_TRUNC throws the
  // bytes away without copying them; a few rounds at most, so a peer that
  // keeps sending cannot hold the thread. A peer that sent nothing costs one
  // call that returns at once. The kernel never writes to the buffer, but
  // it is real and per thread so that tools which model recv as a write into
  // it (the sanitizers) see no overflow and no sharing between threads. It
  // is on the heap: a thread_local array would be static TLS, which glibc
  // carves out of every thread's stack, those of other libraries' threads
  // too (civetweb's, with @metrics, have 100 KiB in all).
  constexpr std::size_t kDiscardBytes = 64 * 1024;
  thread_local std::unique_ptr<char[]> discard;
  if (!discard) [[unlikely]] {
    discard = std::make_unique<char[]>(kDiscardBytes);
  }
  for (int round = 0; round < 16; ++round) {
    if (::recv(fd, discard.get(), kDiscardBytes, MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
  }
  ::close(fd);
}

// Carries out judged connections' fates one system call at a time: the
// console line, the banner's send, the close in order (or the hand-over to
// the relayer), then the report.
class ClassicDisposer {
 public:
  ClassicDisposer(Console& console, const Judge& judge, relay::Relayer& relayer, Room& room)
      : console_(console), judge_(judge), relayer_(relayer), room_(room) {}

  // The console line of the connection being served: handed to the console
  // no later than its banner goes out.
  LineBatch lines;

  // Carries out `d` on `fd`, which is closed by the return.
  void Dispose(int fd, Disposition& d) {
    console_.WriteBatch(lines);
    switch (d.fate) {
      case Fate::Banner:
        // A failed or short write (the peer has gone) changes nothing.
        (void)::send(fd, kBanner.data(), kBanner.size(), kBannerSendFlags);
        closeInOrder(fd);
        break;
      case Fate::Close:
        closeInOrder(fd);
        break;
      case Fate::Relay:
        // Its console line is out: whatever the relay writes comes after.
        if (Tally* tally = judge_.tally()) tally->Relayed();
        relayer_.Take(relay::Handoff{fd, std::move(d.route), d.names, std::move(d.client)});
        break;
    }
    // A relayed connection keeps its room until its relay ends.
    if (d.fate != Fate::Relay) room_.Give();
    // After the close, so that reporting never holds the peer.
    judge_.report(d);
  }

 private:
  Console& console_;
  const Judge& judge_;
  relay::Relayer& relayer_;
  Room& room_;
};

// Serves `fd`, accepted from `peer` under `policy`: at once, or, with
// @proxy, once its header is read (here, or by the header waiter).
void serve(int fd, const sockaddr_storage& peer, socklen_t peerLen, const PolicyRef& policy,
           const Judge& judge, ClassicDisposer& disposer) {
  const Judge::TimePoint acceptedAt = judge.admitted();
  if (auto d = judge.gate(peer, peerLen, *policy, disposer.lines, acceptedAt)) {
    disposer.Dispose(fd, *d);
    return;
  }
  // Most balancers send the header with the first segment: judged at once.
  if (auto d =
          judge.peeked(ReadHeader(fd), fd, peer, peerLen, policy, disposer.lines, acceptedAt)) {
    disposer.Dispose(fd, *d);
  }
}

}  // namespace

std::unique_ptr<HeaderWaiter> Backend::makeWaiter() {
  return std::make_unique<HeaderWaiter>(
      [this](PendingConnection& c, const proxy::Header& header) {
        ClassicDisposer disposer(console_, judge_, *relayer_, room_);
        Disposition d;
        judge_.decideRelayed(c.peer, c.peerLen, header, *c.policy, disposer.lines, c.acceptedAt, d);
        disposer.Dispose(c.fd, d);
      },
      [this](PendingConnection& c, Refusal kind, std::string_view why) {
        ClassicDisposer disposer(console_, judge_, *relayer_, room_);
        Disposition d;
        judge_.refusal(DescribePeer(c.peer, c.peerLen), kind, why, disposer.lines, d);
        disposer.Dispose(c.fd, d);
      },
      durationText(headerDeadline_));
}

void Backend::acceptLoop(std::atomic<std::uint64_t>& beat) {
  // Only this thread writes its beat: a plain store is enough.
  const auto step = [&beat] {
    beat.store(beat.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  // The policy this thread serves with, refreshed when Replace has run.
  PolicyRef policy;
  std::uint64_t seen = ~std::uint64_t{0};
  policy_.Enter(seen);
  // Through a ring where one can be made; else one system call at a time.
  const ServingContext context{judge_,     console_,  policy_, stopping_,
                               listenFds_, *relayer_, room_,   ringSlots_};
  if (!useRing_ || !ServeThroughRing(context, beat, policy, seen)) {
    auto backoff = 0ms;
    ClassicDisposer disposer(console_, judge_, *relayer_, room_);
    while (!stopping_.load()) {
      // No new peer while the console cannot take its line: serving waits
      // here, holding no peer, until the output takes lines again. Nor
      // while as many connections are relayed as the limit allows.
      console_.WaitForRoom();
      if (!room_.TryTake()) [[unlikely]] {
        room_.WaitFor(stopping_);
        continue;
      }
      policy_.Refresh(policy, seen);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = acceptNext(peer, len);
      if (fd < 0) {
        room_.Give();
        if (AcceptFailed(errno, backoff)) std::this_thread::sleep_for(backoff);
        continue;
      }
      backoff = 0ms;
      policy_.Refresh(policy, seen);
      step();
      serve(fd, peer, len, policy, judge_, disposer);
      step();
    }
  }
  drainQueue();
  policy_.Leave();
}

int Backend::acceptNext(sockaddr_storage& peer, socklen_t& len) {
  // Non-blocking: nothing here waits on a peer (the banner's send and the
  // discard at the close never block), and a PROXY header is peeked at.
  constexpr int kFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (listenFds_.size() == 1) [[likely]] {
    return ::accept4(listenFds_[0], reinterpret_cast<sockaddr*>(&peer), &len, kFlags);
  }
  // Several addresses: wait until one has a connection, then take it
  // without waiting (the sockets do not block), since another thread may
  // have taken it first. Where the search starts turns, so that a busy
  // address cannot keep the others waiting.
  thread_local std::vector<pollfd> ready;
  thread_local std::size_t start = 0;
  ready.clear();
  for (int fd : listenFds_) ready.push_back(pollfd{fd, POLLIN, 0});
  if (::poll(ready.data(), ready.size(), -1) < 0) return -1;
  start = (start + 1) % ready.size();
  for (std::size_t k = 0; k < ready.size(); ++k) {
    const pollfd& p = ready[(start + k) % ready.size()];
    if (!(p.revents & POLLIN)) continue;
    len = sizeof peer;
    const int fd = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &len, kFlags);
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
  errno = EAGAIN;  // taken by another thread: tried again at once
  return -1;
}

// Serves what is already waiting in the listen queues, without waiting for more.
void Backend::drainQueue() {
  // Whatever the kernel already accepted on our behalf is still served.
  for (int fd : listenFds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  const PolicyRef policy = policy_.Current();
  for (int listenFd : listenFds_) {
    while (std::chrono::steady_clock::now() < deadline) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // EAGAIN: nothing left waiting here
      }
      // Already taken from the kernel: served over the limit if need be.
      room_.Take();
      ClassicDisposer disposer(console_, judge_, *relayer_, room_);
      serve(fd, peer, len, policy, judge_, disposer);
    }
  }
}

void Backend::handleConnection(int fd, const PeerAddress& addr, const Policy& policy) {
  room_.Take();
  ClassicDisposer disposer(console_, judge_, *relayer_, room_);
  Disposition d;
  judge_.decide(addr, policy, disposer.lines, {}, d);
  disposer.Dispose(fd, d);
}

}  // namespace qel::runtime
