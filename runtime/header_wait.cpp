/*
 * Decides whether a connection's first bytes form a whole PROXY header, and keeps those still
 * undecided on one background thread. A peek is judged as complete, waiting or refused, and only a
 * complete header is then consumed from the socket. Connections handed to the waiter pass through
 * a mutex-guarded inbox, with an eventfd to rouse the thread. The loop alone owns the connections
 * it has taken in, and passes each to one of the two handlers when its header, its end, its
 * deadline or the end of the drain comes.
 */
#include "runtime/header_wait.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

namespace qel::runtime {

namespace {

constexpr std::string_view kClosedEarly = "the peer closed the connection before a complete header";

HeaderRead refused(Refusal kind, std::string why) {
  HeaderRead r;
  r.state = HeaderRead::State::Refused;
  r.why = std::move(why);
  r.refusal = kind;
  return r;
}

}  // namespace

std::string_view RefusalName(Refusal kind) {
  switch (kind) {
    case Refusal::Untrusted:
      return "untrusted";
    case Refusal::Malformed:
      return "malformed";
    case Refusal::Closed:
      return "closed";
    case Refusal::Late:
      return "late";
    case Refusal::Failed:
      return "failed";
  }
  // Reached only by a value outside the enum; leaving out a default lets the compiler warn when a
  // new kind has no name.
  return "failed";
}

HeaderRead JudgePeek(const std::uint8_t* bytes, long result) {
  if (result < 0) {
    // No data yet and an interrupted call decide nothing, so the default Waiting state is
    // returned.
    if (result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR) return {};
    return refused(Refusal::Closed, std::strerror(static_cast<int>(-result)));
  }
  // A peek of zero bytes is the peer's orderly end of stream, so no header can follow.
  if (result == 0) return refused(Refusal::Closed, std::string(kClosedEarly));
  const proxy::Result r = proxy::Read(std::span(bytes, static_cast<std::size_t>(result)));
  switch (r.status) {
    case proxy::Status::NeedMore:
      return {};
    case proxy::Status::Invalid:
      return refused(Refusal::Malformed, r.why);
    case proxy::Status::Done:
      break;
  }
  HeaderRead done;
  done.state = HeaderRead::State::Complete;
  done.header = r.header;
  return done;
}

HeaderRead ReadHeader(int fd) {
  std::array<std::uint8_t, proxy::kMaxHeaderBytes> buf;
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // errno is folded into the result at once, giving JudgePeek the -errno form it expects.
  HeaderRead r = JudgePeek(buf.data(), n < 0 ? -errno : n);
  if (r.state != HeaderRead::State::Complete) return r;
  // The header's bytes, and no more, are taken (and thrown away: MSG_TRUNC
  // copies nothing). They have arrived, so they are all there to take.
  ssize_t taken;
  do {
    taken = ::recv(fd, buf.data(), r.header.length, MSG_TRUNC | MSG_DONTWAIT);
  } while (taken < 0 && errno == EINTR);
  // A short or failed take leaves the stream at an unknown point, so the connection is refused
  // although its header was judged complete.
  if (taken != static_cast<ssize_t>(r.header.length)) {
    return refused(Refusal::Closed, taken < 0 ? std::strerror(errno) : std::string(kClosedEarly));
  }
  return r;
}

HeaderWaiter::HeaderWaiter(Complete complete, Refuse refuse, std::string deadlineText)
    : complete_(std::move(complete)),
      refuse_(std::move(refuse)),
      deadlineText_(std::move(deadlineText)) {}

HeaderWaiter::~HeaderWaiter() {
  Finish(std::chrono::milliseconds(0));
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

std::string HeaderWaiter::Add(PendingConnection c) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ >= 0 && wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // the wake-up; connections count from 1
      if (wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        ::close(wake_);
        wake_ = -1;
      }
    }
    if (epoll_ < 0 || wake_ < 0) {
      return std::string("cannot wait for the header: ") + std::strerror(errno);
    }
    // The new thread's first act is to take mu_, still held here, so its first turn already finds
    // this connection in the inbox.
    thread_ = std::thread([this] { loop(); });
  }
  inbox_.push_back(std::move(c));
  // Only the push that makes the inbox non-empty writes: three adds before the thread's next swap
  // cost one wake-up. The loop reads the eventfd before it swaps the inbox, so a later add is
  // never missed.
  if (inbox_.size() == 1) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return {};
}

void HeaderWaiter::Finish(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(mu_);
    // With no thread there is nothing to drain; this also makes the destructor's call harmless
    // after an earlier Finish.
    if (!thread_.joinable()) return;
    finishing_ = true;
    drainEnd_ = std::chrono::steady_clock::now() + drain;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Joined with mu_ released, because the loop needs that lock on each turn and would otherwise
  // never end.
  thread_.join();
}

void HeaderWaiter::loop() {
  using Clock = std::chrono::steady_clock;
  std::unordered_map<std::uint64_t, PendingConnection> pending;
  // Deadlines in time order, with the connection each belongs to.
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  // Ids are never reused, unlike descriptors, so a late event cannot be taken for a newer
  // connection's.
  std::uint64_t next = 0;
  std::vector<PendingConnection> arrived;
  std::array<epoll_event, 256> events;

  // Removes a connection from both containers before its handler runs, keeping them in step. The
  // deadline entry goes first, since it needs the key that erasing from pending destroys.
  auto forget = [&](std::unordered_map<std::uint64_t, PendingConnection>::iterator it) {
    PendingConnection c = std::move(it->second);
    deadlines.erase({c.deadline, it->first});
    pending.erase(it);
    return c;
  };
  for (;;) {
    bool finishing;
    Clock::time_point drainEnd;
    {
      std::lock_guard lock(mu_);
      arrived.swap(inbox_);
      finishing = finishing_;
      drainEnd = drainEnd_;
    }
    for (PendingConnection& c : arrived) {
      const std::uint64_t id = ++next;
      epoll_event ev{};
      // Edge triggered: the bytes peeked at stay unread, and only new ones wake us.
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = id;
      // Bytes that arrived before this registration still raise an event, so a header completed in
      // the meantime is not overlooked.
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        refuse_(c, Refusal::Failed,
                std::string("cannot wait for the header: ") + std::strerror(errno));
        continue;
      }
      deadlines.emplace(c.deadline, id);
      pending.emplace(id, std::move(c));
    }
    // Must be empty before the next swap, or connections already dealt with would go back into the
    // inbox.
    arrived.clear();
    // Every connection handed over before Finish has been dealt with.
    if (finishing && pending.empty()) return;

    // With no deadline the wait is endless, and only the eventfd can end it.
    int timeout = -1;
    if (!deadlines.empty()) {
      auto next = deadlines.begin()->first;
      if (finishing) next = std::min(next, drainEnd);
      const auto left = next - Clock::now();
      // Rounded up, so that a wake-up never comes before the deadline.
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == 0) {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      const auto it = pending.find(id);
      // The connection has already been handed on, so its event is stale.
      if (it == pending.end()) continue;
      const HeaderRead r = ReadHeader(it->second.fd);
      if (r.state == HeaderRead::State::Complete) {
        PendingConnection c = forget(it);
        complete_(c, r.header);
      } else if (r.state == HeaderRead::State::Refused) {
        PendingConnection c = forget(it);
        refuse_(c, r.refusal, r.why);
      } else if (events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Nothing more will come: what came is not a whole header.
        PendingConnection c = forget(it);
        refuse_(c, Refusal::Closed, kClosedEarly);
      }
    }
    // Checked after the events, so a header that is complete in the same turn as its deadline
    // still counts.
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      PendingConnection c = forget(pending.find(deadlines.begin()->second));
      refuse_(c, Refusal::Late, "no complete header within " + deadlineText_);
    }
    // The server is stopping and the drain is over: no more waiting.
    while (finishing && now >= drainEnd && !deadlines.empty()) {
      PendingConnection c = forget(pending.find(deadlines.begin()->second));
      refuse_(c, Refusal::Late, "the server stopped before the header was complete");
    }
  }
}

}  // namespace qel::runtime
