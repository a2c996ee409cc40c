// The relayer: threads of its own, each an epoll loop over the connections
// Take gave it, moving bytes with splice(2) through pipes.
//
// How a connection goes. Take builds the connection's whole state, opens the
// upstream socket and starts its non-blocking connect, then registers the
// client and, last, the upstream descriptor with the chosen loop's epoll
// (edge-triggered, every event once per descriptor, never changed again). The
// registration is what hands the state to the loop: epoll_ctl and
// epoll_wait order the memory (ThreadSanitizer knows them too), and from the
// upstream's registration on, Take touches the state no more. It then puts
// the connection's pointer into the loop's inbox, from which the loop adopts
// it for its timers at its next wake; Take wakes the loop (an eventfd) only
// when that wake would come later than the connection's connect timeout.
//
// The trap in that hand-over: the loop may see the client's events before
// Take has registered the upstream. So while connecting, a client event only
// marks the client readable or writable, unless Take has no upstream socket
// at all (socket() or connect() failed at once), in which case the client's
// registration was Take's last act and the loop goes on to the next upstream.
// A connection the loop ends before adopting it stays allocated until it is
// adopted, since Take still holds its pointer until then.
//
// Edge-triggered, the loop keeps for each side whether it was last found
// readable and writable, and a direction moves while it can: out of its pipe
// into the receiver, then from the sender into its pipe. A splice that meets
// EAGAIN clears the flag it tested, except a read into a pipe still holding
// bytes, which may have failed for want of room in the pipe: that read is
// tried again once the pipe drains.
//
// Small messages skip the pipe. A direction whose pipe is empty and whose
// receiver is writable reads with recv(2) into the loop's buffer
// (kSmallBytes) and sends what came at once: two calls where the splices
// took three (in, out, and the read that meets EAGAIN), since a recv that
// comes back short has emptied the socket's queue, so the loop waits for the
// next edge instead of reading to EAGAIN; a short splice proves no such thing,
// as the pipe may have run out of slots. The trap is the sender's end: its
// FIN may already be queued behind the bytes, with its edge (EPOLLRDHUP)
// harvested, so after a hang-up is seen every read goes on until EOF. What
// the receiver does not take at once is written into the direction's pipe
// (taken before the recv, so the bytes always have a place; it is empty, and
// any pipe holds two pages, kSmallBytes at least) and goes on from there as
// spliced bytes do: no byte stays in user space past the call. A recv that
// fills the buffer marks the direction bulk, and it splices (zero-copy) for
// the rest of the connection, so that a bulk transfer copies one buffer at
// most, not one at each pause of its sender. The pipe comes from the loop's pool when
// a direction has bytes to move and goes back when it is empty, so an idle
// connection holds no pipe. A direction whose pipe is full stops reading its
// sender, whose TCP window then closes: that is all the back-pressure. When
// no pipe can be made (no descriptor left), the direction waits with its
// bytes still in the sender's socket, and the loop tries again every
// kPipeRetry while one waits.
//
// Timers: one deadline a connection (its connect attempt's, then its last
// byte's plus the idle timeout), read with the coarse monotonic clock once a
// wake. The loop keeps a lower bound of the earliest deadline (a byte moved
// only puts a deadline later) and sweeps its connections when it is reached,
// so idle connections with distant deadlines cost no wake at all.
//
// Ends: the loop closes the descriptors, calls OnEnded, and frees the state
// after the batch of events in hand, which may still name it. The close
// alone takes a descriptor out of epoll: the kernel drops a registration
// when the last reference to its file goes, and a relayed connection's
// descriptor is its file's only one (every descriptor is made close-on-exec,
// nothing here forks, duplicates or passes one, and no ring operation is
// left on it once handed over). An EPOLL_CTL_DEL first would cost two calls a
// connection for a copy that cannot exist; whoever adds one (a fork without
// exec, a dup) must put them back.
//
// Why not io_uring here, on the io_uring serving path too: bench/relay_bench
// measures this loop against a minimal relay through io_uring in two forms
// (bench/ring_relay.hpp), the relay's own CPU time (its threads' and Take's)
// per short connection and per GiB moved. On a 2-CPU virtual machine with
// Linux 6.18, medians of 6 rounds, as multiples of this loop's:
//   - IORING_OP_SPLICE, socket to pipe to socket, hard-linked: 1.40 per short
//     connection, 1.09 per GiB. The kernel runs every splice on an io-wq
//     worker (a splice cannot wait for readiness), a thread switch each.
//   - IORING_OP_RECV into a provided-buffer ring, then IORING_OP_SEND of the
//     buffer: 0.75 per short connection, but 2.0 per GiB: every byte is
//     copied twice, into the buffer and out of it, whatever the buffers' size.
// Neither is cheaper on both, and the one cheaper per connection gives up
// zero-copy and doubles the cost of bulk bytes; so both paths relay here.
// Measure again when the kernel's splice through io_uring changes.
#include "relay/relayer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qel::relay {
namespace {

constexpr int kClient = 0, kUpstream = 1;

// Idle pipes a loop keeps for the next transfers; beyond, they are closed.
constexpr std::size_t kIdlePipesKept = 64;
// A pipe's capacity, set once when it is made (F_SETPIPE_SZ). Measured over a
// 1 GiB loopback transfer, 1 MiB pipes cost 40% less CPU than the kernel's
// default of 64 KiB (a quarter of the splices), 256 KiB ones 20% less. But
// every pipe's capacity counts against its user's pipe pages, whether it
// holds bytes or not, and past fs.pipe-user-pages-soft (16384 pages by
// default: 64 pipes of 1 MiB) the kernel makes every new pipe of that user,
// in any process, two pages small. So only kLargePipes pipes of the process
// are enlarged (a quarter of that default), the first made; the others keep
// the default size, which needs no call.
constexpr int kLargePipeBytes = 1 << 20;
constexpr int kLargePipes = 16;
std::atomic<int> largePipes{0};
// The most a splice asks to move: more than any pipe holds, so that the pipe's
// room is what limits it.
constexpr std::size_t kSpliceBytes = std::size_t{1} << 20;
// Sleeps are at most this long (a lost wake costs no more), and this short
// while a direction waits for a pipe that could not be made.
constexpr std::chrono::milliseconds kLongestSleep{1000};
constexpr std::chrono::milliseconds kPipeRetry{20};
constexpr int kEventsAWake = 64;
// The most a direction moves through the loop's buffer rather than a pipe:
// two 4 KiB pages, the least a pipe holds (what the kernel gives past
// fs.pipe-user-pages-soft), so that what the receiver leaves always fits
// into the direction's empty pipe.
constexpr std::size_t kSmallBytes = 8192;

Clock::time_point coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A deadline `d` after `from`, or none for a zero duration.
Clock::time_point after(Clock::time_point from, std::chrono::milliseconds d) {
  return d.count() > 0 ? from + d : Clock::time_point::max();
}

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

std::string connectReason(int e) {
  switch (e) {
    case ECONNREFUSED:
      return "refused";
    case ETIMEDOUT:
      return "timeout";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "unreachable";
    case ECONNRESET:
      return "reset";
    default:
      return std::strerror(e);
  }
}

int socketError(int fd) {
  int e = 0;
  socklen_t length = sizeof e;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &length) != 0) return errno;
  return e;
}

// Closes `fd` with a reset (RST) rather than in order (FIN).
void closeWithReset(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

bool addressOf(const sockaddr_storage& s, sets::Address& address, std::uint16_t& port) {
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    address = {false, ntohl(in.sin_addr.s_addr)};
    port = ntohs(in.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    sets::Bits bits = 0;
    for (const std::uint8_t b : in6.sin6_addr.s6_addr) bits = (bits << 8) | b;
    address = {true, bits};
    port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// The client's own peer and local address, for a PROXY header.
std::optional<proxy::Addresses> addressesOf(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  proxy::Addresses a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      !addressOf(peer, a.source, a.sourcePort) ||
      !addressOf(local, a.destination, a.destinationPort)) {
    return std::nullopt;
  }
  return a;
}

struct Pipe {
  int read = -1, write = -1;
  bool large = false;  // one of the kLargePipes
};

// One direction of a relayed connection: bytes from one side to the other.
struct Direction {
  Pipe pipe;                // while it holds bytes
  std::uint32_t held = 0;   // bytes in the pipe
  bool ended = false;       // the sender's EOF was read
  bool passedOn = false;    // ... and the receiver's side shut down
  bool hungUp = false;      // the sender's hang-up was seen: read on to EOF
  bool bulk = false;        // a recv filled the buffer: splicing from then on
  std::uint64_t moved = 0;  // bytes the receiver was given
};

enum class Phase : std::uint8_t { Connecting, Relaying, Ended };
// What the loop does with a connection when it adopts it.
enum class Arrival : std::uint8_t { Relay, Cut, Fail };

// A relayed connection. Built by Take, then the loop's alone.
struct Conn {
  int fd[2] = {-1, -1};  // kClient, kUpstream
  bool readable[2] = {false, false};
  bool writable[2] = {false, false};
  Phase phase = Phase::Connecting;
  Arrival arrival = Arrival::Relay;
  bool adopted = false;
  bool waitingForPipe = false;
  bool connected = false;
  bool clientFailed = false;  // an error event from the client while connecting
  // A connect that failed in Take (socket() or connect() at once), for the
  // loop to act on; `shortage` when descriptors or memory ran out.
  bool shortage = false;
  int takeError = 0;
  // Written by Take after the client's registration (so read only once
  // adopted): the upstream could not be registered.
  int registerError = 0;
  std::uint32_t first = 0;  // Next's answer
  std::uint32_t tried = 0;  // upstream now tried: first + tried, round the list
  std::uint32_t slot = 0;   // in the loop's list, once adopted
  std::uint16_t headerSent = 0;
  Clock::time_point taken;     // Take's time, for the duration
  Clock::time_point deadline;  // of the connect attempt
  Clock::time_point lastByte;  // while relaying
  std::shared_ptr<const Route> route;
  Direction dir[2];  // from kClient, from kUpstream
  std::string client;
  std::optional<proxy::Addresses> names;
  std::string header;  // the PROXY header until sent

  std::size_t upstream() const { return (first + tried) % route->upstreams().size(); }
  Clock::time_point due() const {
    if (phase == Phase::Connecting) return deadline;
    return after(lastByte, route->idleTimeout());
  }
};

}  // namespace

struct Relayer::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  std::once_flag started;
  std::atomic<std::size_t> turn{0};
  // Loops that serving threads drive (Attach), each with a thread of its own
  // once its Local is given up.
  std::mutex localsLock;
  std::vector<std::unique_ptr<Loop>> locals;

  std::function<void(const Ended&)> onEnded;
  std::function<void(const ConnectFailure&)> onConnectFailed;

  std::atomic<std::size_t> inFlight{0};
  std::atomic<bool> clientsHaveNoDelay{false};
  std::atomic<bool> draining{false};  // Take cuts what it is given
  std::atomic<bool> cutting{false};   // the loops cut everything
  std::atomic<bool> stopping{false};  // ... and end
  std::atomic<std::size_t> cut{0};

  // For Drain: told when a connection ends while it waits.
  std::mutex endedLock;
  std::condition_variable endedSignal;
  std::atomic<int> waiting{0};

  void finishOne() {
    inFlight.fetch_sub(1);
    if (waiting.load() > 0) {
      { std::lock_guard<std::mutex> lock(endedLock); }
      endedSignal.notify_all();
    }
  }
  void wakeAll();
  // Take's work, onto `loop`; `driven` when its Local's thread turns it next.
  void take(Loop& loop, Handoff&& h, bool driven);
};

// One relay thread: its epoll, its connections, its pool of pipes.
struct Relayer::Loop {
  Impl& relayer;
  int epoll = -1;
  int wake = -1;  // eventfd
  std::thread thread;

  // Filled by Take, emptied by the loop at each wake.
  std::mutex inboxLock;
  std::vector<Conn*> inbox;
  Clock::time_point wakeBy = Clock::time_point::max();  // under inboxLock

  // The loop's own.
  Clock::time_point now;
  Clock::time_point nextDue = Clock::time_point::max();  // no deadline is earlier
  std::vector<Conn*> conns;                              // adopted and not yet freed
  std::vector<Conn*> ended;                              // this wake's, freed at its end
  std::vector<Conn*> waiters;                            // for a pipe
  std::vector<Conn*> arrived;                            // the inbox, taken
  std::vector<Pipe> idlePipes;
  char small[kSmallBytes];  // passSmall's bytes, for the one call

  explicit Loop(Impl& r) : relayer(r) {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll >= 0 && wake >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = 0;
      epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
  }
  ~Loop() {
    for (const Pipe& p : idlePipes) closePipe(p);
    if (wake >= 0) close(wake);
    if (epoll >= 0) close(epoll);
  }

  void signal() const {
    const std::uint64_t one = 1;
    if (wake >= 0 && write(wake, &one, sizeof one) < 0) {
      // Full counter: a wake is pending anyway.
    }
  }

  // Take's side.
  bool add(Conn* c, int side, int fd) const {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(c) | static_cast<std::uintptr_t>(side);
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // A connection for the loop to end as it adopts it, at once.
  // A connection for the loop to end as it adopts it, at once (at its
  // driver's next turn when `driven`).
  void post(Conn* c, bool driven) {
    {
      std::lock_guard<std::mutex> lock(inboxLock);
      inbox.push_back(c);
    }
    if (!driven) signal();
  }

  void run();
  // One wake: adopts what arrived, waits up to `timeout` ms (the loop's own
  // sleep when negative) for events, handles them and the deadlines due.
  // False once the relayer stops.
  bool turn(int timeout);
  void finish();
  int sleepFor() const;
  void adopt(Conn* c);
  void onEvent(Conn* c, int side, std::uint32_t events);
  void tryUpstream(Conn* c);
  bool connectFailed(Conn* c, int error, bool shortage);
  void connected(Conn* c);
  bool endIfClientFailed(Conn* c);
  void pump(Conn* c);
  bool flow(Conn* c, int from);
  int passSmall(Conn* c, int from);
  bool sendHeader(Conn* c);
  void end(Conn* c, End how);
  void sweep();
  void cutAll();
  void closeSide(Conn* c, int side, bool reset);

  bool takePipe(Pipe& p);
  void givePipe(Pipe& p);
  static void closePipe(const Pipe& p) {
    close(p.read);
    close(p.write);
    if (p.large) largePipes.fetch_sub(1);
  }
};

void Relayer::Impl::wakeAll() {
  for (const auto& loop : loops) loop->signal();
  std::lock_guard<std::mutex> lock(localsLock);
  for (const auto& loop : locals) loop->signal();
}

// --- the loop ---------------------------------------------------------------

int Relayer::Loop::sleepFor() const {
  auto longest = waiters.empty() ? kLongestSleep : kPipeRetry;
  if (nextDue == Clock::time_point::max()) return static_cast<int>(longest.count());
  if (nextDue <= now) return 0;
  // Rounded up, so that the wake finds the deadline passed.
  const auto until = std::chrono::ceil<std::chrono::milliseconds>(nextDue - now);
  return static_cast<int>(std::min(until, longest).count());
}

void Relayer::Loop::run() {
  while (turn(-1)) {
  }
  finish();
}

bool Relayer::Loop::turn(int timeout) {
  now = coarseNow();
  {
    std::lock_guard<std::mutex> lock(inboxLock);
    arrived.swap(inbox);
  }
  for (Conn* c : arrived) adopt(c);
  arrived.clear();
  if (relayer.cutting.load()) cutAll();
  if (relayer.stopping.load()) return false;

  {
    // Decided under the inbox's lock: a Take that posts after this reads
    // the wake time set here (and wakes the loop if that is too late); one
    // that posted before is in the inbox, and the loop does not sleep.
    std::lock_guard<std::mutex> lock(inboxLock);
    if (timeout < 0) timeout = inbox.empty() ? sleepFor() : 0;
    wakeBy = now + std::chrono::milliseconds(timeout);
  }
  epoll_event events[kEventsAWake];
  int n = 0;
  if (epoll >= 0) {
    n = epoll_wait(epoll, events, kEventsAWake, timeout);
  } else {
    // No epoll to be had: every connection arrives failed (Take could not
    // register it), so waking for the inbox is enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10)));
  }
  now = coarseNow();
  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[i].data.u64;
    if (data == 0) {
      std::uint64_t count;
      if (read(wake, &count, sizeof count) < 0) {
        // Read by an earlier wake: nothing pending.
      }
      continue;
    }
    Conn* c = reinterpret_cast<Conn*>(data & ~std::uint64_t{1});
    if (c->phase != Phase::Ended) onEvent(c, static_cast<int>(data & 1), events[i].events);
  }
  if (!waiters.empty()) {
    std::vector<Conn*> waiting;
    waiting.swap(waiters);
    for (Conn* c : waiting) {
      c->waitingForPipe = false;
      if (c->phase == Phase::Relaying) pump(c);
    }
  }
  if (now >= nextDue) sweep();
  if (!ended.empty()) {
    std::erase_if(waiters, [](const Conn* c) { return c->phase == Phase::Ended; });
    for (Conn* c : ended) {
      if (!c->adopted) continue;  // freed when adopted
      conns[c->slot] = conns.back();
      conns[c->slot]->slot = c->slot;
      conns.pop_back();
      delete c;
    }
    ended.clear();
  }
  return true;
}

void Relayer::Loop::finish() {
  // Stopped: everything adopted was cut above; a Take may not run any more,
  // but one that ran just before the stop may have posted since.
  {
    std::lock_guard<std::mutex> lock(inboxLock);
    arrived.swap(inbox);
  }
  for (Conn* c : arrived) adopt(c);
  cutAll();
  for (Conn* c : ended) {
    if (c->adopted) delete c;
  }
  ended.clear();
  conns.clear();
}

void Relayer::Loop::adopt(Conn* c) {
  if (c->phase == Phase::Ended) {
    // Ended before the loop learnt of it: Take held it until now.
    delete c;
    return;
  }
  c->adopted = true;
  c->slot = static_cast<std::uint32_t>(conns.size());
  conns.push_back(c);
  switch (c->arrival) {
    case Arrival::Relay:
      if (c->registerError != 0) {
        // The upstream's registration failed, so it never gave an event.
        closeSide(c, kUpstream, false);
        if (connectFailed(c, c->registerError, true)) tryUpstream(c);
        return;
      }
      if (c->clientFailed && endIfClientFailed(c)) return;
      nextDue = std::min(nextDue, c->due());
      return;
    case Arrival::Cut:
      end(c, End::Cut);
      return;
    case Arrival::Fail:
      end(c, End::NoUpstream);
      return;
  }
}

void Relayer::Loop::onEvent(Conn* c, int side, std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable[side] = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable[side] = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->dir[side].hungUp = true;
  if (c->phase == Phase::Connecting) {
    if (side == kClient) {
      if (c->fd[kUpstream] >= 0) {
        // A client that failed does not wait for the connect, but only once
        // adopted: until then Take may not have registered the upstream, and
        // adopt looks at the mark.
        if (events & EPOLLERR) c->clientFailed = true;
        if (c->adopted && c->clientFailed) endIfClientFailed(c);
        return;
      }
      // Take has no upstream socket: this registration was its last act.
      const int error = c->takeError;
      c->takeError = 0;
      if (connectFailed(c, error, c->shortage)) tryUpstream(c);
      return;
    }
    int error = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
      error = socketError(c->fd[kUpstream]);
      if (error == 0) error = ECONNRESET;
    } else if (!(events & EPOLLOUT)) {
      return;
    }
    if (error != 0) {
      if (connectFailed(c, error, false)) tryUpstream(c);
      return;
    }
    connected(c);
    return;
  }
  if (events & EPOLLERR) {
    if (socketError(c->fd[side]) != 0) {
      end(c, side == kClient ? End::ClientReset : End::UpstreamReset);
      return;
    }
  }
  pump(c);
}

// Opens and connects a socket to the connection's current upstream, going on
// to the next while one fails at once.
void Relayer::Loop::tryUpstream(Conn* c) {
  for (;;) {
    const Upstream& u = c->route->upstreams()[c->upstream()];
    const int fd = socket(u.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      if (!connectFailed(c, error, isResourceShortage(error))) return;
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&u.address), u.length) == 0 ||
        errno == EINPROGRESS) {
      c->fd[kUpstream] = fd;
      c->readable[kUpstream] = c->writable[kUpstream] = false;  // the failed socket's
      c->deadline = after(now, c->route->connectTimeout());
      if (add(c, kUpstream, fd)) {
        nextDue = std::min(nextDue, c->deadline);
        return;
      }
      const int error = errno;
      closeSide(c, kUpstream, false);
      if (!connectFailed(c, error, true)) return;
      continue;
    }
    const int error = errno;
    close(fd);
    if (!connectFailed(c, error, false)) return;
  }
}

// The current upstream failed to connect: told, marked (unless the fault was
// ours), and the next one chosen. False when none is left: then ended.
bool Relayer::Loop::connectFailed(Conn* c, int error, bool shortage) {
  const std::size_t i = c->upstream();
  if (!shortage) c->route->Failed(i, now);
  closeSide(c, kUpstream, false);
  if (relayer.onConnectFailed) {
    relayer.onConnectFailed({c->route->upstreams()[i].name, connectReason(error)});
  }
  const std::size_t n = c->route->upstreams().size();
  if (shortage || c->tried + 1 >= n) {
    end(c, End::NoUpstream);
    return false;
  }
  const std::size_t from = (c->first + c->tried + 1) % n;
  const std::size_t next = c->route->Pick(from, n - c->tried - 1, now);
  c->tried = static_cast<std::uint32_t>((next + n - c->first) % n);
  return true;
}

// While connecting: ends the connection if the client failed. True if so.
bool Relayer::Loop::endIfClientFailed(Conn* c) {
  c->clientFailed = false;
  if (socketError(c->fd[kClient]) == 0) return false;
  end(c, End::ClientReset);
  return true;
}

void Relayer::Loop::connected(Conn* c) {
  c->route->Connected(c->upstream());
  c->connected = true;
  c->phase = Phase::Relaying;
  c->lastByte = now;
  nextDue = std::min(nextDue, c->due());
  if (c->route->header() != HeaderForm::None) {
    const auto names = c->names ? c->names : addressesOf(c->fd[kClient]);
    if (!names) {
      // The serving paths accept TCP only: the client is gone already.
      end(c, End::ClientReset);
      return;
    }
    c->header =
        c->route->header() == HeaderForm::V1 ? proxy::WriteV1(*names) : proxy::WriteV2(*names);
  }
  c->names.reset();
  pump(c);
}

// Sends what is left of the PROXY header; false when the connection ended.
bool Relayer::Loop::sendHeader(Conn* c) {
  while (c->headerSent < c->header.size() && c->writable[kUpstream]) {
    const ssize_t n = send(c->fd[kUpstream], c->header.data() + c->headerSent,
                           c->header.size() - c->headerSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->headerSent = static_cast<std::uint16_t>(c->headerSent + n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c->writable[kUpstream] = false;
    } else if (errno != EINTR) {
      end(c, End::UpstreamReset);
      return false;
    }
  }
  if (c->headerSent == c->header.size()) {
    std::string().swap(c->header);
    c->headerSent = 0;
  }
  return true;
}

void Relayer::Loop::pump(Conn* c) {
  if (!c->header.empty() && !sendHeader(c)) return;
  if (!flow(c, kClient) || !flow(c, kUpstream)) return;
  if (c->dir[kClient].passedOn && c->dir[kUpstream].passedOn) end(c, End::Closed);
}

// Moves bytes from side `from` to the other while either can; false when the
// connection ended.
bool Relayer::Loop::flow(Conn* c, int from) {
  const int to = 1 - from;
  Direction& d = c->dir[from];
  // The client's bytes wait for the header to be sent whole.
  const bool mayWrite = from == kUpstream || c->header.empty();
  for (;;) {
    bool progress = false;
    if (d.held > 0 && mayWrite && c->writable[to]) {
      const ssize_t n = splice(d.pipe.read, nullptr, c->fd[to], nullptr, d.held,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.held -= static_cast<std::uint32_t>(n);
        d.moved += static_cast<std::uint64_t>(n);
        c->lastByte = now;
        progress = true;
      } else if (errno == EAGAIN) {
        c->writable[to] = false;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        end(c, to == kClient ? End::ClientReset : End::UpstreamReset);
        return false;
      }
    }
    if (d.held == 0) {
      if (d.pipe.read >= 0) givePipe(d.pipe);
      if (d.ended && mayWrite) {
        if (!d.passedOn) {
          // The last direction to end needs no shutdown: the connection's
          // end closes the receiver, which sends the same FIN (its receive
          // side has met its EOF, so nothing unread turns it into a reset).
          if (!c->dir[to].passedOn) shutdown(c->fd[to], SHUT_WR);
          d.passedOn = true;
        }
        return true;
      }
    }
    if (!d.ended && c->readable[from]) {
      if (d.pipe.read < 0 && !takePipe(d.pipe)) {
        if (!c->waitingForPipe) {
          c->waitingForPipe = true;
          waiters.push_back(c);
        }
        return true;
      }
      if (d.held == 0 && !d.bulk && mayWrite && c->writable[to]) {
        const int moved = passSmall(c, from);
        if (moved < 0) return false;
        if (moved > 0) continue;
        givePipe(d.pipe);  // nothing came: an idle direction holds no pipe
        return true;
      }
      const ssize_t n = splice(c->fd[from], nullptr, d.pipe.write, nullptr, kSpliceBytes,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.held += static_cast<std::uint32_t>(n);
        c->lastByte = now;
        progress = true;
      } else if (n == 0) {
        d.ended = true;
        progress = true;
      } else if (errno == EAGAIN) {
        // With bytes in the pipe, the pipe may be what is full: read again
        // once it has drained.
        if (d.held == 0) c->readable[from] = false;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        end(c, from == kClient ? End::ClientReset : End::UpstreamReset);
        return false;
      }
    }
    if (!progress) return true;
  }
}

// With the direction's pipe in hand and empty: recv what the sender has (up to
// kSmallBytes) and send it on, the rest into the pipe. 1 when something
// happened (bytes, EOF), 0 when the sender had nothing, -1 when the
// connection ended.
int Relayer::Loop::passSmall(Conn* c, int from) {
  const int to = 1 - from;
  Direction& d = c->dir[from];
  const ssize_t n = recv(c->fd[from], small, kSmallBytes, MSG_DONTWAIT);
  if (n == 0) {
    d.ended = true;
    return 1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c->readable[from] = false;
      return 0;
    }
    if (errno == EINTR) return 1;
    end(c, from == kClient ? End::ClientReset : End::UpstreamReset);
    return -1;
  }
  const auto got = static_cast<std::size_t>(n);
  c->lastByte = now;
  if (got == kSmallBytes) {
    d.bulk = true;
  } else if (!d.hungUp) {
    c->readable[from] = false;  // the queue is empty: the next byte brings an edge
  }
  ssize_t sent = send(c->fd[to], small, got, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      end(c, to == kClient ? End::ClientReset : End::UpstreamReset);
      return -1;
    }
    if (errno != EINTR) c->writable[to] = false;
    sent = 0;
  }
  d.moved += static_cast<std::uint64_t>(sent);
  const std::size_t rest = got - static_cast<std::size_t>(sent);
  if (rest > 0) {
    // Never short (an empty pipe holds kSmallBytes); if it were, the bytes
    // could not be passed on, and the receiver is reset rather than given
    // a stream with a hole.
    if (write(d.pipe.write, small + sent, rest) != static_cast<ssize_t>(rest)) {
      end(c, to == kClient ? End::ClientReset : End::UpstreamReset);
      return -1;
    }
    d.held = static_cast<std::uint32_t>(rest);
  }
  return 1;
}

void Relayer::Loop::closeSide(Conn* c, int side, bool reset) {
  int& fd = c->fd[side];
  if (fd < 0) return;
  // The close takes it out of epoll (see the top of the file).
  if (reset) {
    closeWithReset(fd);
  } else {
    close(fd);
  }
  fd = -1;
}

void Relayer::Loop::end(Conn* c, End how) {
  const bool resetClient = how == End::UpstreamReset || how == End::IdleTimeout ||
                           how == End::NoUpstream || how == End::Cut;
  const bool resetUpstream = how == End::ClientReset || how == End::IdleTimeout || how == End::Cut;
  closeSide(c, kClient, resetClient);
  closeSide(c, kUpstream, resetUpstream);
  for (Direction& d : c->dir) {
    if (d.pipe.read < 0) continue;
    if (d.held == 0) {
      givePipe(d.pipe);
    } else {
      closePipe(d.pipe);
      d.pipe = {};
    }
  }
  c->phase = Phase::Ended;
  ended.push_back(c);
  if (how == End::Cut) relayer.cut.fetch_add(1);
  if (relayer.onEnded) {
    Ended e;
    e.client = std::move(c->client);
    if (c->connected) e.upstream = c->route->upstreams()[c->upstream()].name;
    e.fromClient = c->dir[kClient].moved;
    e.toClient = c->dir[kUpstream].moved;
    e.duration = Clock::now() - c->taken;
    e.how = how;
    relayer.onEnded(e);
  }
  c->route.reset();
  relayer.finishOne();
}

void Relayer::Loop::sweep() {
  nextDue = Clock::time_point::max();
  // By index: an end does not move the list until the wake's end.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Conn* c = conns[i];
    if (c->phase == Phase::Ended) continue;
    if (c->due() <= now) {
      if (c->phase == Phase::Relaying) {
        end(c, End::IdleTimeout);
        continue;
      }
      // Take's failure at once, if the client's event has not acted on it yet.
      const bool atOnce = c->fd[kUpstream] < 0 && c->takeError != 0;
      const int error = atOnce ? c->takeError : ETIMEDOUT;
      c->takeError = 0;
      if (!connectFailed(c, error, atOnce && c->shortage)) continue;
      tryUpstream(c);
      if (c->phase == Phase::Ended) continue;
    }
    nextDue = std::min(nextDue, c->due());
  }
}

void Relayer::Loop::cutAll() {
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i]->phase != Phase::Ended) end(conns[i], End::Cut);
  }
}

bool Relayer::Loop::takePipe(Pipe& p) {
  if (!idlePipes.empty()) {
    p = idlePipes.back();
    idlePipes.pop_back();
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  p = {fds[0], fds[1], false};
  if (largePipes.fetch_add(1) < kLargePipes && fcntl(fds[1], F_SETPIPE_SZ, kLargePipeBytes) > 0) {
    p.large = true;
  } else {
    largePipes.fetch_sub(1);  // refused (or none left): the default size
  }
  return true;
}

void Relayer::Loop::givePipe(Pipe& p) {
  if (idlePipes.size() < kIdlePipesKept) {
    idlePipes.push_back(p);
  } else {
    closePipe(p);
  }
  p = {};
}

// --- the relayer ------------------------------------------------------------

std::string_view EndName(End end) {
  switch (end) {
    case End::Closed:
      return "closed";
    case End::ClientReset:
      return "client-reset";
    case End::UpstreamReset:
      return "upstream-reset";
    case End::IdleTimeout:
      return "idle-timeout";
    case End::NoUpstream:
      return "no-upstream";
    case End::Cut:
      return "cut";
  }
  return "?";
}

Relayer::Relayer(unsigned threads) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    impl_->loops.push_back(std::make_unique<Loop>(*impl_));
  }
}

Relayer::~Relayer() {
  impl_->cutting.store(true);
  impl_->stopping.store(true);
  impl_->wakeAll();
  for (const auto& loop : impl_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  std::lock_guard<std::mutex> lock(impl_->localsLock);
  for (const auto& loop : impl_->locals) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void Relayer::OnEnded(std::function<void(const Ended&)> handler) {
  impl_->onEnded = std::move(handler);
}

void Relayer::ClientsHaveNoDelay(bool yes) { impl_->clientsHaveNoDelay.store(yes); }

void Relayer::OnConnectFailed(std::function<void(const ConnectFailure&)> handler) {
  impl_->onConnectFailed = std::move(handler);
}

void Relayer::Take(Handoff&& h) {
  Impl& r = *impl_;
  std::call_once(r.started, [&r] {
    for (const auto& loop : r.loops) loop->thread = std::thread([&l = *loop] { l.run(); });
  });
  r.take(*r.loops[r.turn.fetch_add(1, std::memory_order_relaxed) % r.loops.size()], std::move(h),
         false);
}

void Relayer::Impl::take(Loop& loop, Handoff&& h, bool driven) {
  Impl& r = *this;
  r.inFlight.fetch_add(1);
  auto* c = new Conn;
  c->fd[kClient] = h.fd;
  c->route = std::move(h.route);
  c->names = std::move(h.names);
  c->client = std::move(h.client);
  c->taken = Clock::now();
  if (r.draining.load()) {
    c->arrival = Arrival::Cut;
    loop.post(c, driven);
    return;
  }
  const int one = 1;
  if (!r.clientsHaveNoDelay.load(std::memory_order_relaxed)) {
    setsockopt(c->fd[kClient], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // The first upstream's connect, started here so that it runs while the
  // loop is busy with others. A failure at once is left for the loop.
  c->first = static_cast<std::uint32_t>(c->route->Next(c->taken));
  c->deadline = after(c->taken, c->route->connectTimeout());
  const Upstream& u = c->route->upstreams()[c->first];
  const int fd = socket(u.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    c->takeError = errno;
    c->shortage = isResourceShortage(c->takeError);
  } else {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&u.address), u.length) == 0 ||
        errno == EINPROGRESS) {
      c->fd[kUpstream] = fd;
    } else {
      c->takeError = errno;
      close(fd);
    }
  }
  // Copied: once the client is registered, the loop may change the state
  // (and when there is no upstream socket, open one).
  const Clock::time_point deadline = c->deadline;
  const int upstream = c->fd[kUpstream];
  if (!loop.add(c, kClient, c->fd[kClient])) {
    // Never registered: the loop ends it when it adopts it.
    if (upstream >= 0) close(upstream);
    c->fd[kUpstream] = -1;
    c->arrival = Arrival::Fail;
    loop.post(c, driven);
    return;
  }
  bool wakeNow = false;
  if (upstream >= 0 && !loop.add(c, kUpstream, upstream)) {
    c->registerError = errno;  // the one field the loop does not read before adopting
    wakeNow = true;
  }
  // From here `c` is the loop's: only its pointer is passed on.
  Clock::time_point wakeBy;
  {
    std::lock_guard<std::mutex> lock(loop.inboxLock);
    loop.inbox.push_back(c);
    wakeBy = loop.wakeBy;
  }
  if (!driven && (wakeNow || deadline < wakeBy || r.draining.load())) loop.signal();
}

// --- a loop driven by a serving thread ----------------------------------------

Relayer::Local::Local(Impl& relayer, Loop& loop) : relayer_(relayer), loop_(loop) {}

Relayer::Local::~Local() {
  // Given a thread of its own for the connections it still relays; the
  // relayer joins it (and a stopping relayer's loop cuts them at once).
  loop_.thread = std::thread([&l = loop_] { l.run(); });
}

int Relayer::Local::fd() const { return loop_.epoll; }

void Relayer::Local::Take(Handoff&& h) { relayer_.take(loop_, std::move(h), true); }

std::optional<std::chrono::milliseconds> Relayer::Local::Turn() {
  loop_.turn(0);
  if (loop_.conns.empty() && loop_.waiters.empty()) return std::nullopt;
  return std::chrono::milliseconds(loop_.sleepFor());
}

std::unique_ptr<Relayer::Local> Relayer::Attach() {
  Impl& r = *impl_;
  auto loop = std::make_unique<Loop>(r);
  Loop& l = *loop;
  {
    std::lock_guard<std::mutex> lock(r.localsLock);
    r.locals.push_back(std::move(loop));
  }
  return std::unique_ptr<Local>(new Local(r, l));
}

std::size_t Relayer::InFlight() const { return impl_->inFlight.load(); }

std::size_t Relayer::Drain(std::chrono::milliseconds grace) {
  Impl& r = *impl_;
  r.draining.store(true);
  r.waiting.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(r.endedLock);
    const auto until = Clock::now() + grace;
    while (r.inFlight.load() > 0 && Clock::now() < until) {
      r.endedSignal.wait_until(lock,
                               std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    }
    if (r.inFlight.load() > 0) {
      r.cutting.store(true);
      r.wakeAll();
      while (r.inFlight.load() > 0) r.endedSignal.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  r.waiting.fetch_sub(1);
  return r.cut.load();
}

}  // namespace qel::relay
