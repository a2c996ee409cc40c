#include "runtime/backend.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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

}  // namespace

Backend::Backend(PolicyRef policy)
    : Port(policy->port),
      Type(policy->type),
      ReusePort(policy->reusePort),
      Log(policy->log),
      judge_(policy->type, policy->log),
      policy_(std::move(policy)) {}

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
    if (listenFd_ >= 0 && (next->proxy != nullptr) != deferred_) {
      deferred_ = next->proxy != nullptr;
      DeferAccept(listenFd_, deferred_);
    }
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
  const int fd = OpenListener(Port, ReusePort, error);
  if (fd < 0) return error;
  {
    std::lock_guard lock(mu_);
    listenFd_ = fd;
    deferred_ = policy_.Current()->proxy != nullptr;
    if (deferred_) DeferAccept(listenFd_, true);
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

  console_.WriteLine("QE Backend listening on :" + ShownPort(listenFd_, Port) + " (type: " + Type +
                     ")\n");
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
    ::close(listenFd_);
    listenFd_ = -1;
  }
  // Connections still waiting for their header are judged as it completes,
  // or dropped at its deadline: each has its line before the console's flush.
  waiter_->Finish(std::min(headerDeadline_, kHeaderDeadline));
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
