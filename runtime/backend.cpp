#include "runtime/backend.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/listen_socket.hpp"
#include "stdlib/log.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

// How long a stop waits for the console to take its last lines.
constexpr auto kFlushDeadline = 5s;

// One serving thread per core this process may run on (a server pinned to
// fewer cores than the machine has gets fewer threads, and no contention).
unsigned servingThreads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many connections a serving thread's ring holds at most (accepts
// waiting, headers being peeked at): up to 64, fewer under a low descriptor
// limit, so that all threads together keep at most half of the descriptors
// left after the process's own. The chains on their way to their closes,
// never more than one batch's worth, take at most as many again.
unsigned ringSlots(unsigned threads) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 64;
  const rlim_t spare = files.rlim_cur > 32 ? files.rlim_cur - 32 : 0;
  return static_cast<unsigned>(std::clamp<rlim_t>(spare / (2 * threads), 1, 64));
}

// Relayed connections at most at once: @max_connections, or as many as the
// descriptor limit leaves room for. A relayed connection holds two
// descriptors (the client's and the upstream's) and, while bytes move, a
// pipe (two more) in each direction, taken from a pool: a quarter of the
// descriptors left after the process's own is one pipe a connection on
// average, so a flood of busy connections cannot starve the accepts and the
// connects of descriptors.
std::size_t relayLimit(const Policy& policy) {
  if (policy.maxConnections > 0) return policy.maxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 65536;
  constexpr rlim_t kOwn =
      256;  // listening sockets, the console, metrics, rings, headers waited for
  return static_cast<std::size_t>(
      std::max<rlim_t>(1, (files.rlim_cur - std::min(files.rlim_cur, kOwn)) / 4));
}

// "30 seconds", "1.5 seconds".
std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    const auto s = d.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Backend::Backend(PolicyRef policy)
    : Port(policy->port),
      Type(policy->type),
      ReusePort(policy->reusePort),
      Log(policy->log),
      judge_(policy->type, policy->log),
      policy_(std::move(policy)) {
  room_.SetLimit(relayLimit(*policy_.Current()));
  makeRelayer();
}

void Backend::Count(std::shared_ptr<Tally> tally) {
  std::lock_guard lock(mu_);
  if (tally) tally->Serve(policy_.Current());
  judge_.Count(std::move(tally));
}

void Backend::Replace(PolicyRef next) {
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    if (Tally* tally = judge_.tally()) tally->Serve(next);
    if (!listenFds_.empty() && (next->proxy != nullptr) != deferred_) {
      deferred_ = next->proxy != nullptr;
      for (int fd : listenFds_) DeferAccept(fd, deferred_);
    }
    room_.SetLimit(relayLimit(*next));
    // Threads waiting in accept are woken, and let go of the old policy now
    // rather than at their next connection, so that its memory goes back at
    // once.
    version = policy_.Set(std::move(next));
  }
  // A thread that looked at the version just before it changed, and had
  // not yet begun to wait when the signal came, waits on with the old
  // policy: it is woken again until every serving thread has taken this one
  // or a later one (for a second at most).
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(10ms);
    if (!policy_.WakeBehind(version)) return;
  }
}

std::unique_ptr<Backend> NewBackend(PolicyRef policy) {
  return std::make_unique<Backend>(std::move(policy));
}

std::string Backend::Start() {
  std::string error;
  const PolicyRef first = policy_.Current();
  std::vector<int> fds;
  if (first->binds.empty()) {
    const int fd = OpenListener(Port, ReusePort, error);
    if (fd < 0) return error;
    fds.push_back(fd);
  } else {
    fds = OpenBound(first->binds, ReusePort, error);
    if (fds.empty()) return error;
  }
  {
    std::lock_guard lock(mu_);
    listenFds_ = fds;
    // Accepted sockets inherit TCP_NODELAY, so relayed bytes go out at once
    // without a call a connection. (A banner is sent with MSG_MORE, which
    // holds it for the close's FIN whatever the option.)
    const int on = 1;
    bool noDelay = true;
    for (int fd : fds) {
      noDelay = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 && noDelay;
    }
    relayer_->ClientsHaveNoDelay(noDelay);
    // Several are polled and then accepted from without waiting (acceptNext).
    if (fds.size() > 1) {
      for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    deferred_ = first->proxy != nullptr;
    if (deferred_) {
      for (int fd : listenFds_) DeferAccept(fd, true);
    }
  }
  waiter_ = makeWaiter();
  judge_.WaitIn(waiter_.get(), headerDeadline_);
  // A peer that has gone must not end the process when we write to it.
  signal(SIGPIPE, SIG_IGN);
  // Stop interrupts the threads blocked in accept with this signal; its
  // handler does nothing, and without SA_RESTART accept returns EINTR.
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);

  const std::string where =
      first->binds.empty() ? ":" + ShownPort(listenFds_[0], Port) : ShownBinds(listenFds_);
  console_.WriteLine("QE Backend listening on " + where + " (type: " + Type + ")\n");
  const unsigned threads = servingThreads();
  useRing_ = ioPath_ != IoPath::Classic && UringUnavailable().empty();
  ringSlots_ = ringSlots(threads);
  {
    std::lock_guard lock(mu_);
    beats_.resize(threads);
  }
  if (onReady_) onReady_();
  for (unsigned i = 1; i < threads; ++i)
    workers_.emplace_back([this, i] { acceptLoop(beats_[i]); });
  acceptLoop(beats_[0]);  // the calling thread serves too, until Stop
  for (auto& w : workers_) w.join();
  workers_.clear();
  // Closed first: another process sharing the port takes over at once (and,
  // where the kernel migrates them, the connections still queued here).
  {
    std::lock_guard lock(mu_);
    for (int fd : listenFds_) ::close(fd);
    listenFds_.clear();
  }
  // Connections still waiting for their header are judged as it completes,
  // or dropped at its deadline: each has its line before the console's flush.
  waiter_->Finish(std::min(headerDeadline_, kHeaderDeadline));
  // Relayed connections are let finish; whatever they log comes before the
  // console's flush too.
  drainRelayed();
  // Lines that cannot be written in time (an output nobody reads) are counted
  // and reported rather than waited for without end.
  notWritten_ = console_.Flush(std::chrono::steady_clock::now() + kFlushDeadline);
  if (notWritten_ > 0) {
    stdlib::LogLine("Stopped with " + std::to_string(notWritten_) +
                        " console lines not written: standard output is not taking them",
                    stdlib::Priority::Error);
  }
  return {};
}

void Backend::makeRelayer() {
  // Bounded by room_, before each accept.
  relayer_ = std::make_unique<relay::Relayer>(servingThreads());
  relayer_->OnEnded([this](const relay::Ended& e) {
    room_.Give();
    if (Tally* tally = judge_.tally()) tally->RelayEnded(e);
    if (Log == LogForm::Json) console_.WriteLine(RelayEndJson(e));
  });
  relayer_->OnConnectFailed([this](const relay::ConnectFailure& f) {
    if (Tally* tally = judge_.tally()) tally->ConnectFailed(f.upstream, f.reason);
    if (onConnectFailed_) onConnectFailed_(f);
  });
}

void Backend::drainRelayed() {
  const std::size_t open = relayer_->InFlight();
  const auto grace = policy_.Current()->drainTimeout;
  if (open > 0) {
    stdlib::LogLine("Stopping: waiting up to " + secondsText(grace) + " for " +
                        std::to_string(open) + " relayed connection" + (open == 1 ? "" : "s") +
                        " to finish",
                    stdlib::Priority::Notice);
  }
  cut_ = relayer_->Drain(grace);
  if (open > 0 || cut_ > 0) {
    stdlib::LogLine("Stopped: " + std::to_string(cut_) + " relayed connection" +
                        (cut_ == 1 ? "" : "s") + " cut after the drain",
                    cut_ > 0 ? stdlib::Priority::Warning : stdlib::Priority::Notice);
  }
}

void Backend::Stop() {
  stopping_.store(true);
  console_.StopWaiting();
  // A thread may be just about to block in accept when the signal arrives,
  // so keep waking the serving threads until every one has left its loop.
  for (int round = 0; round < 400 && policy_.WakeAll(); ++round) {
    std::this_thread::sleep_for(10ms);
  }
}

bool Backend::Responsive() {
  std::lock_guard lock(mu_);
  bool stuck = false;
  beatsSeen_.resize(beats_.size(), 0);
  for (std::size_t i = 0; i < beats_.size(); ++i) {
    const std::uint64_t now = beats_[i].load(std::memory_order_relaxed);
    stuck = stuck || (now % 2 == 1 && now == beatsSeen_[i]);
    beatsSeen_[i] = now;
  }
  return !stuck;
}

}  // namespace qel::runtime
