// Serving through io_uring: each serving thread has a ring of its own, and
// a batch of connections costs one io_uring_enter for all their system work.
//
// The thread keeps a fixed set of slots, one a connection in hand. A free
// slot gets an accept; what it accepts is judged at once (with @proxy, after
// a peek at its header through the ring) and handed back to the ring as one
// chain: the banner's send when accepted, the discard of what the peer sent
// (so that the close is in order, as closeInOrder does it) and the close,
// linked so that each runs after the one before, failed or not. The send and
// the discard report only failures (IOSQE_CQE_SKIP_SUCCESS where the kernel
// has it). The slot is free again as soon as its chain is queued, so its next
// accept goes out with the chain; the closes still on their way are counted,
// and a stop waits for them. Every operation is non-blocking, so no peer can
// hold the thread, and a connection whose header is not all there goes to the
// header waiter as on the classic path.
//
// The ring knows the backend only through its ServingContext: the judge
// (judge.hpp) decides every connection, as on the classic path, and
// RingServer::dispose carries out what it decides.
//
// Submissions and completions are batched: the thread waits for completions
// in the same io_uring_enter that submits the previous batch's chains and the
// accepts of the slots they freed. The console lines of a batch go to the
// console together, before its chains are submitted.
#include "runtime/ring.hpp"

#include <liburing.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/console.hpp"
#include "runtime/disposition.hpp"
#include "runtime/header_wait.hpp"
#include "runtime/judge.hpp"
#include "runtime/listen_socket.hpp"
#include "runtime/policy_in_force.hpp"
#include "runtime/tally.hpp"

namespace qel::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// What a completion is for: the low byte of its user data; the slot is above.
enum Op : std::uint8_t { kAccept = 1, kPeek = 2, kClose = 3, kOther = 4, kRelay = 5 };
constexpr std::uint64_t tagOf(unsigned slot, Op op) { return std::uint64_t{slot} << 8 | op; }

// The operations the ring is made of.
constexpr std::array kNeeded = {
    std::pair{IORING_OP_ACCEPT, "accept"},       std::pair{IORING_OP_RECV, "recv"},
    std::pair{IORING_OP_SEND, "send"},           std::pair{IORING_OP_CLOSE, "close"},
    std::pair{IORING_OP_ASYNC_CANCEL, "cancel"},
};

// Accept only once the listening socket has a connection to give (Linux
// 6.10; liburing 2.3's header predates it). Without it an accept armed on an
// empty queue first makes a socket and a descriptor, fails, frees them and
// then waits; with it, it waits first. An older kernel refuses the flag
// (EINVAL), and the ring goes on without it.
constexpr unsigned kAcceptPollFirst = 1U << 2;

// How often a ring whose accepts wait for room among the relayed
// connections looks again.
constexpr auto kRoomCheck = std::chrono::milliseconds(10);

// What the discard before the close takes at most: what closeInOrder takes
// in its rounds. MSG_TRUNC throws the bytes away without copying them, so
// the buffer is never written (nor, being fresh from the allocator, backed
// by memory), but it is real, for tools that model recv as a write into it.
constexpr std::size_t kDiscardBytes = 16 * 64 * 1024;

// Makes `ring` with the set-up that suits a ring one thread alone uses,
// falling back to what older kernels have: the completions' work runs only
// when the thread waits for them (6.1), or at least without interrupting it
// (5.19); submitting goes on past an entry that fails (5.18).
int makeRing(io_uring& ring, unsigned entries, unsigned& features) {
  const unsigned tries[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
      IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL,
      0,
  };
  int rc = -EINVAL;
  for (unsigned flags : tries) {
    io_uring_params p{};
    p.flags = flags;
    rc = io_uring_queue_init_params(entries, &ring, &p);
    if (rc == 0) {
      features = p.features;
      return 0;
    }
    if (rc != -EINVAL) return rc;
  }
  return rc;
}

// Why no ring can serve here, found once: a ring cannot be made (the kernel
// has no io_uring, or a filter or kernel.io_uring_disabled refuses it), or
// the kernel lacks an operation or a feature the rings use.
std::string findWhyUnavailable() {
  io_uring ring;
  unsigned features = 0;
  if (const int rc = makeRing(ring, 8, features); rc < 0) {
    return std::string("io_uring_setup: ") + std::strerror(-rc);
  }
  std::string why;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  if (!probe) {
    why = "the kernel cannot list its io_uring operations";
  } else {
    for (const auto& [op, name] : kNeeded) {
      if (!io_uring_opcode_supported(probe, op)) {
        why = std::string("the kernel's io_uring has no ") + name;
        break;
      }
    }
    io_uring_free_probe(probe);
  }
  // Waiting with a time limit (an accept's back-off) without a timeout entry.
  if (why.empty() && !(features & IORING_FEAT_EXT_ARG)) {
    why = "the kernel's io_uring cannot wait with a time limit";
  }
  io_uring_queue_exit(&ring);
  return why;
}

}  // namespace

std::string UringUnavailable() {
  static const std::string why = findWhyUnavailable();
  return why;
}

class RingServer final {
 public:
  explicit RingServer(const ServingContext& serving)
      : serving_(serving), slots_(serving.slots), discard_(new char[kDiscardBytes]) {
    free_.reserve(serving.slots);
    for (unsigned i = serving.slots; i-- > 0;) free_.push_back(i);
  }
  RingServer(const RingServer&) = delete;
  RingServer& operator=(const RingServer&) = delete;
  ~RingServer() {
    if (made_) io_uring_queue_exit(&ring_);
  }

  // Makes the ring: false when it cannot be made.
  bool Make() {
    unsigned features = 0;
    // Room for every slot's accept or chain at once; completions get twice as
    // many entries, more than the slots can have outstanding.
    made_ = makeRing(ring_, static_cast<unsigned>(4 * slots_.size()), features) == 0;
    if (features & IORING_FEAT_CQE_SKIP) quiet_ = IOSQE_CQE_SKIP_SUCCESS;
    return made_;
  }

  void Run(std::atomic<std::uint64_t>& beat, PolicyRef& policy, std::uint64_t& seen);

 private:
  struct Slot {
    enum class State : std::uint8_t { Free, Accepting, Peeking };
    State state = State::Free;
    int fd = -1;
    socklen_t peerLen = 0;
    sockaddr_storage peer{};
    unsigned acceptFlags = 0;  // while accepting: what its accept was armed with
    PolicyRef policy;          // while its header is peeked at: the policy it was accepted under
    Judge::TimePoint acceptedAt{};  // while its header is peeked at: from admitted()
    std::array<std::uint8_t, proxy::kMaxHeaderBytes> head;
  };

  // A free submission entry; submits what is queued when there is none.
  io_uring_sqe* entry();
  // Submits what is queued now, its console lines handed over first, and
  // lets what was submitted run its course.
  void submit();
  // Submits what is queued and waits for a completion until `until`: as
  // io_uring_submit_and_wait_timeout.
  int waitUntil(Clock::time_point until);
  void arm(unsigned slot);
  // Carries out the fate of the connection `fd` of slot current_, which is
  // free from now on: queues the chain that ends it.
  void dispose(int fd, Disposition&& disposition);
  // Queues the banner's send, linked to what is queued next.
  void queueBanner(int fd);
  // Queues the discard of what the peer sent and the close, linked.
  void queueClose(int fd);
  // Handles the completions that have come: false when there was none.
  bool reap(const PolicyRef& policy);
  void accepted(unsigned slot, int result, const PolicyRef& policy);
  void peeked(unsigned slot, int result);
  // Stopping: calls off every accept still waiting.
  void cancelAccepts();
  // Tells the handlers what the batch's connections left to tell, once
  // their closes are submitted.
  void reportAll();
  // Hands the batch's relayed connections to the relayer, once their
  // console lines are out: what the relay logs of one comes after its line.
  void handOver();
  // Turns the thread's relay loop when it has something to do (its
  // descriptor polled readable, connections handed over, or its deadline
  // passed), and polls its descriptor again.
  void relay();
  // Until when the ring may wait for completions: `until`, or earlier when
  // the relay loop must be turned before.
  Clock::time_point waitBound(Clock::time_point until) const { return std::min(until, relayDue_); }
  // Marks slot `i` free, to be armed again.
  void release(unsigned i) {
    slots_[i].state = Slot::State::Free;
    free_.push_back(i);
  }
  bool anyBusy() const { return free_.size() < slots_.size() || closing_ > 0; }

  const ServingContext serving_;
  LineBatch lines_;  // the batch's console lines, handed over before its chains go out
  io_uring ring_{};
  bool made_ = false;
  unsigned quiet_ = 0;                       // IOSQE_CQE_SKIP_SUCCESS where the kernel has it
  unsigned acceptFlags_ = kAcceptPollFirst;  // none where the kernel refuses it
  std::vector<Slot> slots_;
  // The free slots. A slot is a page's worth (its header buffer), so a scan
  // of them all for the free ones at every wake-up would touch as many pages.
  std::vector<unsigned> free_;
  unsigned closing_ = 0;  // chains queued whose close has not completed
  std::unique_ptr<char[]> discard_;
  unsigned current_ = 0;  // the slot whose connection is being decided
  std::vector<Disposition> reports_;
  std::vector<relay::Handoff> relays_;  // the batch's connections to be relayed
  // The thread's relay loop, made at its first relayed connection: the
  // connections this thread accepts are relayed here, by this thread.
  std::unique_ptr<relay::Relayer::Local> local_;
  bool relayPolled_ = false;  // a poll of its descriptor is queued or waiting
  bool relayReady_ = false;   // ... and has completed: the loop has events
  bool handedOver_ = false;   // connections were handed over since the last turn
  Clock::time_point relayDue_ = Clock::time_point::max();  // the loop's next deadline
  // Accept failures of this batch that AcceptFailed has logged, and
  // the back-off: no accept is armed before `retryAt_`.
  bool failedThisBatch_ = false;
  bool acceptedThisBatch_ = false;
  std::chrono::milliseconds backoff_{0};
  Clock::time_point retryAt_{};
};

io_uring_sqe* RingServer::entry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (!sqe) {
    submit();
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void RingServer::submit() {
  serving_.console.WriteBatch(lines_);
  // With the completions' work deferred to the thread's waits, a chain's
  // later steps run only in an enter that looks for completions: this one
  // does, without waiting, so that what is submitted here also ends.
  io_uring_submit_and_get_events(&ring_);
}

int RingServer::waitUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::nanoseconds>(until - Clock::now());
  __kernel_timespec ts{};
  if (left.count() > 0) {
    ts.tv_sec = static_cast<long long>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long long>(left.count() % 1'000'000'000);
  }
  io_uring_cqe* cqe = nullptr;
  return io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
}

void RingServer::arm(unsigned i) {
  Slot& s = slots_[i];
  s.peerLen = sizeof s.peer;
  s.state = Slot::State::Accepting;
  io_uring_sqe* sqe = entry();
  // With several addresses, the slots are spread over their sockets.
  const std::vector<int>& fds = serving_.listenFds;
  io_uring_prep_accept(sqe, fds.size() == 1 ? fds[0] : fds[i % fds.size()],
                       reinterpret_cast<sockaddr*>(&s.peer), &s.peerLen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
  s.acceptFlags = acceptFlags_;
  sqe->ioprio |= static_cast<std::uint16_t>(s.acceptFlags);
  io_uring_sqe_set_data64(sqe, tagOf(i, kAccept));
}

void RingServer::dispose(int fd, Disposition&& d) {
  slots_[current_].fd = -1;
  release(current_);
  // The chain goes out whole in one submission: a link does not span two.
  if (io_uring_sq_space_left(&ring_) < 3) submit();
  switch (d.fate) {
    case Fate::Banner:
      queueBanner(fd);
      queueClose(fd);
      break;
    case Fate::Close:
      queueClose(fd);
      break;
    case Fate::Relay:
      // Handed over once the batch's console lines are out (handOver); its
      // room is kept until its relay ends.
      relays_.push_back(relay::Handoff{fd, std::move(d.route), d.names, std::move(d.client)});
      break;
  }
  if (d.fate != Fate::Relay) serving_.room.Give();
  if (d.report != Disposition::Report::None) reports_.push_back(std::move(d));
}

void RingServer::queueBanner(int fd) {
  // A failed or short send (the peer has gone) changes nothing; the chain
  // goes on (hard link).
  io_uring_sqe* send = io_uring_get_sqe(&ring_);
  io_uring_prep_send(send, fd, kBanner.data(), kBanner.size(), kBannerSendFlags);
  io_uring_sqe_set_flags(send, IOSQE_IO_HARDLINK | quiet_);
  io_uring_sqe_set_data64(send, tagOf(0, kOther));
}

void RingServer::queueClose(int fd) {
  // Unread input would turn the close into a reset (see closeInOrder in
  // classic.cpp).
  io_uring_sqe* discard = io_uring_get_sqe(&ring_);
  io_uring_prep_recv(discard, fd, discard_.get(), kDiscardBytes, MSG_TRUNC | MSG_DONTWAIT);
  io_uring_sqe_set_flags(discard, IOSQE_IO_HARDLINK | quiet_);
  io_uring_sqe_set_data64(discard, tagOf(0, kOther));
  io_uring_sqe* close = io_uring_get_sqe(&ring_);
  io_uring_prep_close(close, fd);
  io_uring_sqe_set_data64(close, tagOf(0, kClose));
  ++closing_;
}

void RingServer::accepted(unsigned i, int result, const PolicyRef& policy) {
  Slot& s = slots_[i];
  if (result < 0) {
    serving_.room.Give();
    release(i);
    // The listening socket is sound, so this is the kernel refusing the
    // flag (every slot armed with it says so): armed again without it.
    if (result == -EINVAL && s.acceptFlags != 0) {
      acceptFlags_ = 0;
      return;
    }
    // Called off at a stop; or, while the accepts pause, more of the same.
    if (result == -ECANCELED || Clock::now() < retryAt_ || failedThisBatch_) return;
    if (AcceptFailed(-result, backoff_)) {
      failedThisBatch_ = true;
      retryAt_ = Clock::now() + backoff_;
    }
    return;
  }
  acceptedThisBatch_ = true;
  current_ = i;
  s.fd = result;
  const Judge::TimePoint acceptedAt = serving_.judge.admitted();
  if (auto d = serving_.judge.gate(s.peer, s.peerLen, *policy, lines_, acceptedAt)) {
    dispose(result, std::move(*d));
    return;
  }
  s.acceptedAt = acceptedAt;
  // Most balancers send the header with the first segment (and the kernel
  // hands the connection over once bytes have come): a peek that does not
  // wait nearly always finds it whole.
  s.state = Slot::State::Peeking;
  s.policy = policy;
  io_uring_sqe* sqe = entry();
  io_uring_prep_recv(sqe, result, s.head.data(), s.head.size(), MSG_PEEK | MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, tagOf(i, kPeek));
}

void RingServer::peeked(unsigned i, int result) {
  Slot& s = slots_[i];
  const PolicyRef policy = std::move(s.policy);
  current_ = i;
  // A complete header's bytes go with the discard before the close.
  if (auto d = serving_.judge.peeked(JudgePeek(s.head.data(), result), s.fd, s.peer, s.peerLen,
                                     policy, lines_, s.acceptedAt)) {
    dispose(s.fd, std::move(*d));
    return;
  }
  // The rest of the header is waited for off the ring, by the header
  // waiter, which has the connection now: the slot is free.
  s.fd = -1;
  release(i);
}

bool RingServer::reap(const PolicyRef& policy) {
  failedThisBatch_ = false;
  acceptedThisBatch_ = false;
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    ++seen;
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    const auto slot = static_cast<unsigned>(data >> 8);
    switch (static_cast<Op>(data & 0xff)) {
      case kAccept:
        accepted(slot, cqe->res, policy);
        break;
      case kPeek:
        peeked(slot, cqe->res);
        break;
      case kClose:
        --closing_;
        break;
      case kOther:
        break;  // a banner or a discard that failed (the peer has gone), a cancel
      case kRelay:
        relayPolled_ = false;
        relayReady_ = true;
        break;
    }
  }
  io_uring_cq_advance(&ring_, seen);
  if (acceptedThisBatch_) backoff_ = std::chrono::milliseconds(0);
  return seen > 0;
}

void RingServer::handOver() {
  if (relays_.empty()) return;
  if (!local_) local_ = serving_.relayer.Attach();
  Tally* tally = serving_.judge.tally();
  for (relay::Handoff& h : relays_) {
    if (tally) tally->Relayed();
    local_->Take(std::move(h));
  }
  relays_.clear();
  handedOver_ = true;
}

void RingServer::relay() {
  if (!local_) return;
  const Clock::time_point now = Clock::now();
  if (relayReady_ || handedOver_ || now >= relayDue_) {
    relayReady_ = handedOver_ = false;
    const auto wait = local_->Turn();
    relayDue_ = wait ? now + *wait : Clock::time_point::max();
  }
  if (!relayPolled_) {
    io_uring_sqe* sqe = entry();
    io_uring_prep_poll_add(sqe, local_->fd(), POLLIN);
    io_uring_sqe_set_data64(sqe, tagOf(0, kRelay));
    relayPolled_ = true;
  }
}

void RingServer::reportAll() {
  if (reports_.empty()) return;
  submit();  // the peers first: reporting never holds one
  for (const Disposition& d : reports_) serving_.judge.report(d);
  reports_.clear();
}

void RingServer::Run(std::atomic<std::uint64_t>& beat, PolicyRef& policy, std::uint64_t& seen) {
  const auto step = [&beat] {
    beat.store(beat.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  // One round: handles what has come, as one step of the watchdog's.
  const auto round = [&] {
    step();
    reap(policy);
    serving_.console.WriteBatch(lines_);
    handOver();
    relay();
    step();
    reportAll();
  };
  while (!serving_.stopping.load()) {
    // No new peer while the console cannot take its line: the chains already
    // decided go out, and serving waits here until the output takes lines.
    if (io_uring_sq_ready(&ring_) > 0 && !serving_.console.HasRoom()) submit();
    serving_.console.WaitForRoom();
    serving_.policy.Refresh(policy, seen);
    const bool pausing = Clock::now() < retryAt_;
    // Each accept armed takes room among the relayed connections first
    // (room.hpp): a slot that finds none stays free, and is looked at again
    // a little later.
    bool roomless = false;
    if (!pausing) {
      for (; !free_.empty(); free_.pop_back()) {
        if (!serving_.room.TryTake()) [[unlikely]] {
          roomless = true;
          break;
        }
        arm(free_.back());
      }
    }
    const int rc = pausing    ? waitUntil(waitBound(retryAt_))
                   : roomless ? waitUntil(waitBound(Clock::now() + kRoomCheck))
                   : relayDue_ != Clock::time_point::max() ? waitUntil(relayDue_)
                                                           : io_uring_submit_and_wait(&ring_, 1);
    // EINTR: a stop or a new policy; ETIME: the pause is over. Anything else
    // (the kernel short of memory) is waited out a little, not spun on.
    if (rc < 0 && rc != -EINTR && rc != -ETIME && rc != -EAGAIN && rc != -EBUSY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    serving_.policy.Refresh(policy, seen);
    round();
  }
  // Stopping: the accepts still waiting are called off, and whatever the
  // ring took meanwhile is served (the caller then drains the listen queue).
  // A cancel can miss its accept: one that a connection has just woken is
  // not found until it has run, and if another accept took that connection
  // it goes back to waiting. So the cancels are sent again, a little later,
  // until no accept is left.
  constexpr auto kCancelAgain = std::chrono::milliseconds(10);
  auto cancelAt = Clock::now();
  while (anyBusy()) {
    if (Clock::now() >= cancelAt) {
      cancelAccepts();
      cancelAt = Clock::now() + kCancelAgain;
    }
    waitUntil(waitBound(cancelAt));
    round();
  }
}

void RingServer::cancelAccepts() {
  for (unsigned i = 0; i < slots_.size(); ++i) {
    if (slots_[i].state != Slot::State::Accepting) continue;
    io_uring_sqe* sqe = entry();
    io_uring_prep_cancel64(sqe, tagOf(i, kAccept), 0);
    io_uring_sqe_set_data64(sqe, tagOf(0, kOther));
  }
}

bool ServeThroughRing(const ServingContext& serving, std::atomic<std::uint64_t>& beat,
                      PolicyRef& policy, std::uint64_t& seen) {
  RingServer ring(serving);
  if (!ring.Make()) return false;
  ring.Run(beat, policy, seen);
  return true;
}

}  // namespace qel::runtime
