#include "runtime/backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "runtime/listener.hpp"
#include "stdlib/escape.hpp"
#include "stdlib/log.hpp"

namespace qel::runtime {
namespace {

using namespace std::chrono_literals;

// Interrupts a serving thread's accept when the backend stops or the policy changes.
constexpr int kWakeSignal = SIGUSR2;
// How long a stop waits for the console to take its last lines.
constexpr auto kFlushDeadline = 5s;

std::string errnoText(int err) { return std::strerror(err); }

// Opens a listening socket on every local address: one dual-stack IPv6
// socket, or IPv4 alone where the machine has no IPv6. The port is given to
// the resolver as written, so a service name works and anything else fails.
int openListener(const std::string& port, bool reusePort, std::string& error) {
  const std::string where = "listen tcp :" + port + ": ";
  // The resolver wraps numbers past 65535 around to another port (65536
  // would listen on a random one): a number must be a real port.
  if (!port.empty() &&
      (std::isdigit(static_cast<unsigned char>(port[0])) || port[0] == '-' || port[0] == '+')) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      error = where + "invalid port";
      return -1;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(nullptr, port.c_str(), &hints, &found); rc != 0) {
    error = where + gai_strerror(rc);
    return -1;
  }
  // IPv6 first: with IPV6_V6ONLY off it takes IPv4 peers too.
  std::vector<addrinfo*> candidates;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET6) candidates.insert(candidates.begin(), a);
    if (a->ai_family == AF_INET) candidates.push_back(a);
  }
  int fd = -1;
  std::string lastError = "no address to listen on";
  for (addrinfo* a : candidates) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = errnoText(errno);
      continue;  // no IPv6 here: fall back to IPv4
    }
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Shared with other processes listening on the port the same way.
    if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      lastError = "SO_REUSEPORT: " + errnoText(errno);
      ::close(fd);
      fd = -1;
      break;
    }
    if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The kernel caps the backlog at its own maximum (net.core.somaxconn).
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 65535) == 0) break;
    lastError = errnoText(errno);
    ::close(fd);
    fd = -1;
    // Only fall back to IPv4 when IPv6 itself is missing, not when the port is taken.
    if (a->ai_family == AF_INET6 && lastError != errnoText(EAFNOSUPPORT) &&
        lastError != errnoText(EADDRNOTAVAIL)) {
      break;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) error = where + lastError;
  return fd;
}

// The port for the listening line: as written, except that a port of 0 (the
// system picks one) shows the port the socket was given.
std::string shownPort(int fd, const std::string& port) {
  if (port.empty() || port.find_first_not_of('0') != std::string::npos) return port;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return port;
  const auto bound = addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(addr).sin_port;
  return std::to_string(ntohs(bound));
}

// Transient conditions of one connection, not of the listening socket:
// accept(2) asks that they be retried at once.
bool retryAcceptAtOnce(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// One serving thread per core this process may run on (a server pinned to
// fewer cores than the machine has gets fewer threads, and no contention).
unsigned servingThreads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// `n` bytes in network order as a number.
sets::Bits bitsOf(const std::uint8_t* bytes, int n) {
  sets::Bits bits = 0;
  for (int i = 0; i < n; ++i) bits = bits << 8 | bytes[i];
  return bits;
}

// An IPv4 peer: "a.b.c.d" and "a.b.c.d:port". Not through inet_ntop, which
// formats with sprintf: that was a third of the instructions the server
// spent on a connection in user space.
void describeIpv4(std::uint32_t address, std::uint16_t port, PeerAddress& out) {
  std::array<char, sizeof "255.255.255.255:65535"> text;
  char* const end = text.data() + text.size();
  char* p = text.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, end, (address >> shift) & 0xff).ptr;
    *p++ = '.';
  }
  --p;  // no dot after the last byte
  out.ip.assign(text.data(), p);
  *p++ = ':';
  p = std::to_chars(p, end, port).ptr;
  out.remote.assign(text.data(), p);
  out.port = port;
  out.address = sets::Address{false, address};
}

// With @proxy, the kernel hands over a connection only once its first bytes
// (a balancer's header) have arrived, or after about kHeaderDeadline without
// any: the header is then nearly always complete at the accept, and read at
// once on the accepting thread, with no hand-over to the header waiter.
void deferAccept(int listenFd, bool on) {
  const int seconds =
      on ? static_cast<int>(std::chrono::ceil<std::chrono::seconds>(kHeaderDeadline).count()) : 0;
  setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// "3 seconds", "250 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    const auto s = d.count() / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(d.count()) + " ms";
}

// The decision's time as RFC 3339 in UTC, to the millisecond:
// "2026-12-15T23:59:59.123Z".
void appendTime(std::string& out, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// The decision on `peer` as one line of JSON, its keys always in this
// order: time, peer, ip, port, decision, then either listener (and fault,
// when a listener's fault dropped it) or refused (dropped unjudged, why).
std::string decisionJson(const PeerAddress& peer, bool dropped, std::string_view listener,
                         std::optional<std::string_view> fault,
                         std::optional<std::string_view> refused) {
  std::string line;
  line.reserve(160 + (fault ? fault->size() : 0) + (refused ? refused->size() : 0));
  line += "{\"time\":\"";
  appendTime(line, std::chrono::system_clock::now());
  line += "\",\"peer\":";
  stdlib::AppendJsonString(line, peer.remote);
  line += ",\"ip\":";
  stdlib::AppendJsonString(line, peer.ip);
  line += ",\"port\":";
  line += std::to_string(peer.port);
  line += dropped ? ",\"decision\":\"drop\"" : ",\"decision\":\"accept\"";
  if (refused) {
    line += ",\"refused\":";
    stdlib::AppendJsonString(line, *refused);
  } else {
    line += ",\"listener\":";
    stdlib::AppendJsonString(line, listener);
    if (fault) {
      line += ",\"fault\":";
      stdlib::AppendJsonString(line, *fault);
    }
  }
  line += "}\n";
  return line;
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

PeerAddress DescribeClient(const proxy::Header& header) {
  sockaddr_storage peer{};
  socklen_t len;
  if (header.source.ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(header.sourcePort);
    for (int i = 0; i < 16; ++i) {
      in6.sin6_addr.s6_addr[i] = static_cast<std::uint8_t>(header.source.bits >> (8 * (15 - i)));
    }
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(peer);
    in.sin_family = AF_INET;
    in.sin_port = htons(header.sourcePort);
    in.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(header.source.bits));
    len = sizeof in;
  }
  return DescribePeer(peer, len);
}

PeerAddress DescribePeer(const sockaddr_storage& peer, socklen_t len) {
  PeerAddress out;
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    describeIpv4(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port), out);
  } else if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // An IPv4 peer on the dual-stack socket: shown and seen as plain IPv4.
      describeIpv4(static_cast<std::uint32_t>(bitsOf(in6.sin6_addr.s6_addr + 12, 4)),
                   ntohs(in6.sin6_port), out);
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      out.port = ntohs(in6.sin6_port);
      out.ip = text;
      out.address = sets::Address{true, bitsOf(in6.sin6_addr.s6_addr, 16)};
      std::string host = out.ip;
      if (in6.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE] = {};
        host += "%";
        host +=
            if_indextoname(in6.sin6_scope_id, ifname) ? ifname : std::to_string(in6.sin6_scope_id);
      }
      out.remote = "[" + host + "]:" + std::to_string(out.port);
    }
  } else {
    out.remote = out.ip = "unknown";
  }
  return out;
}

// One system call at a time: the console line, the banner's send, the close
// in order, then the report.
class Backend::ClassicFinisher final : public Backend::Finisher {
 public:
  explicit ClassicFinisher(Backend& backend) : backend_(backend) {}
  void Finish(int fd, Decision decision) override {
    backend_.writeLines(lines);
    // A failed or short write (the peer has gone) changes nothing.
    if (decision.banner) {
      (void)::send(fd, kBanner.data(), kBanner.size(), kBannerSendFlags);
    }
    closeInOrder(fd);
    // After the close, so that reporting never holds the peer.
    backend_.report(decision);
  }

 private:
  Backend& backend_;
};

Backend::Backend(PolicyRef policy)
    : Port(policy->port),
      Type(policy->typ),
      ReusePort(policy->reusePort),
      Log(policy->log),
      policy_(std::move(policy)) {}

void Backend::Count(std::shared_ptr<Tally> tally) {
  std::lock_guard lock(mu_);
  tally_ = std::move(tally);
  if (tally_) tally_->Serve(policy_);
}

Backend::TimePoint Backend::admitted() {
  if (!tally_) [[likely]] {
    return {};
  }
  tally_->Accepted();
  return std::chrono::steady_clock::now();
}

void Backend::Replace(PolicyRef next) {
  std::uint64_t version;
  {
    std::lock_guard lock(mu_);
    if (tally_) tally_->Serve(next);
    if (listenFd_ >= 0 && (next->proxy != nullptr) != deferred_) {
      deferred_ = next->proxy != nullptr;
      deferAccept(listenFd_, deferred_);
    }
    policy_ = std::move(next);
    version = version_.fetch_add(1, std::memory_order_release) + 1;
    // Threads waiting in accept let go of the old policy now rather than at
    // their next connection, so that its memory goes back at once.
    for (const ServingThread& s : serving_) pthread_kill(s.thread, kWakeSignal);
  }
  // A thread that looked at the version just before it changed, and had
  // not yet begun to wait when the signal came, waits on with the old
  // policy: it is woken again until every serving thread has taken this one
  // or a later one (for a second at most).
  for (int round = 0; round < 100; ++round) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu_);
    bool behind = false;
    for (const ServingThread& s : serving_) {
      if (*s.seen < version) {  // the unset ~0 refreshes before it waits
        behind = true;
        pthread_kill(s.thread, kWakeSignal);
      }
    }
    if (!behind) return;
  }
}

void Backend::refresh(PolicyRef& mine, std::uint64_t& seen) {
  if (version_.load(std::memory_order_acquire) == seen) return;
  PolicyRef old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(mine, policy_);
    seen = version_.load(std::memory_order_relaxed);
  }
  if (!old) return;  // this thread's first policy
  // A large policy leaves the allocator holding its memory; hand it back
  // once the policy is gone. Threads that let go at the same moment may each
  // count the other's reference, so whether the policy is gone shows only
  // after letting go (and then more than one thread may trim).
  const std::weak_ptr<const Policy> watch = old;
  old.reset();
  if (watch.expired()) malloc_trim(0);
}

std::unique_ptr<Backend> NewBackend(PolicyRef policy) {
  return std::make_unique<Backend>(std::move(policy));
}

std::string Backend::Start() {
  std::string error;
  const int fd = openListener(Port, ReusePort, error);
  if (fd < 0) return error;
  {
    std::lock_guard lock(mu_);
    listenFd_ = fd;
    deferred_ = policy_->proxy != nullptr;
    if (deferred_) deferAccept(listenFd_, true);
  }
  waiter_ = std::make_unique<HeaderWaiter>(
      [this](PendingConnection& c, const proxy::Header& header) {
        ClassicFinisher finisher(*this);
        finisher.Finish(c.fd, decideRelayed(c.peer, c.peerLen, header, *c.policy, finisher.lines,
                                            c.acceptedAt));
      },
      [this](PendingConnection& c, Refusal kind, std::string_view why) {
        ClassicFinisher finisher(*this);
        finisher.Finish(c.fd, refusal(DescribePeer(c.peer, c.peerLen), kind, why, finisher.lines));
      },
      durationText(headerDeadline_));
  // A peer that has gone must not end the process when we write to it.
  signal(SIGPIPE, SIG_IGN);
  // Stop interrupts the threads blocked in accept with this signal; its
  // handler does nothing, and without SA_RESTART accept returns EINTR.
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);

  console_.WriteLine("QE Backend listening on :" + shownPort(listenFd_, Port) + " (type: " + Type +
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
  for (int round = 0; running_.load() > 0 && round < 400; ++round) {
    {
      std::lock_guard lock(mu_);
      for (const ServingThread& s : serving_) pthread_kill(s.thread, kWakeSignal);
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool Backend::acceptFailed(int err, std::chrono::milliseconds& backoff) {
  if (retryAcceptAtOnce(err)) return false;
  // Out of descriptors or memory: say so, and wait a little longer each
  // time instead of spinning, until an accept succeeds again.
  stdlib::LogLine("Error accepting connection: accept: " + errnoText(err), stdlib::Priority::Error);
  backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  return true;
}

// Serves what is already waiting in the listen queue, without waiting for more.
void Backend::drainQueue() {
  // Whatever the kernel already accepted on our behalf is still served.
  const int flags = fcntl(listenFd_, F_GETFL);
  fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  PolicyRef policy;
  {
    std::lock_guard lock(mu_);
    policy = policy_;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: nothing left waiting
    }
    ClassicFinisher finisher(*this);
    serve(fd, peer, len, policy, finisher);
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

void Backend::acceptLoop(std::atomic<std::uint64_t>& beat) {
  // Only this thread writes its beat: a plain store is enough.
  const auto step = [&beat] {
    beat.store(beat.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  };
  // The policy this thread serves with, refreshed when Replace has run
  // (`seen` changes under mu_ only, so Replace may look at it).
  PolicyRef policy;
  std::uint64_t seen = ~std::uint64_t{0};
  {
    std::lock_guard lock(mu_);
    serving_.push_back({pthread_self(), &seen});
    running_.fetch_add(1);
  }
  auto backoff = 0ms;
  ClassicFinisher finisher(*this);
  // Through a ring where one can be made; else, or once it is given up,
  // one system call at a time.
  for (bool done = useRing_ && ringLoop(beat, policy, seen); !done;) {
    if (stopping_.load()) {
      drainQueue();
      break;
    }
    // No new peer while the console cannot take its line: serving waits
    // here, holding no peer, until the output takes lines again.
    console_.WaitForRoom();
    refresh(policy, seen);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Non-blocking: nothing here waits on a peer (the banner's send and the
    // discard at the close never block), and a PROXY header is peeked at.
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (acceptFailed(errno, backoff)) std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = 0ms;
    refresh(policy, seen);
    step();
    serve(fd, peer, len, policy, finisher);
    step();
  }
  std::lock_guard lock(mu_);
  serving_.erase(std::find_if(serving_.begin(), serving_.end(), [](const ServingThread& s) {
    return pthread_equal(s.thread, pthread_self());
  }));
  running_.fetch_sub(1);
}

void Backend::serve(int fd, const sockaddr_storage& peer, socklen_t peerLen,
                    const PolicyRef& policy, Finisher& finisher) {
  const TimePoint acceptedAt = admitted();
  if (!policy->proxy) {
    finisher.Finish(fd, decide(DescribePeer(peer, peerLen), *policy, finisher.lines, acceptedAt));
    return;
  }
  const PeerAddress real = DescribePeer(peer, peerLen);
  if (!real.address || !policy->proxy->Contains(*real.address)) {
    finisher.Finish(fd, refusal(real, Refusal::Untrusted,
                                "the peer is not a balancer named by @proxy", finisher.lines));
    return;
  }
  // Most balancers send the header with the first segment: judged at once.
  HeaderRead r = ReadHeader(fd);
  switch (r.state) {
    case HeaderRead::State::Complete:
      finisher.Finish(fd,
                      decideRelayed(peer, peerLen, r.header, *policy, finisher.lines, acceptedAt));
      return;
    case HeaderRead::State::Refused:
      finisher.Finish(fd, refusal(real, r.refusal, r.why, finisher.lines));
      return;
    case HeaderRead::State::Waiting:
      break;
  }
  awaitHeader(fd, peer, peerLen, policy, real, finisher, acceptedAt);
}

void Backend::awaitHeader(int fd, const sockaddr_storage& peer, socklen_t peerLen,
                          const PolicyRef& policy, const PeerAddress& real, Finisher& finisher,
                          TimePoint acceptedAt) {
  PendingConnection pending{
      fd, peer, peerLen, policy, std::chrono::steady_clock::now() + headerDeadline_, acceptedAt};
  if (std::string why = waiter_->Add(std::move(pending)); !why.empty()) {
    finisher.Finish(fd, refusal(real, Refusal::Failed, why, finisher.lines));
  }
}

Backend::Decision Backend::decideRelayed(const sockaddr_storage& peer, socklen_t peerLen,
                                         const proxy::Header& header, const Policy& policy,
                                         LineBatch& lines, TimePoint acceptedAt) {
  // LOCAL (a balancer's health check) and UNKNOWN name no client: the
  // connection is judged as the real peer's.
  return decide(header.kind == proxy::Header::Kind::Proxy ? DescribeClient(header)
                                                          : DescribePeer(peer, peerLen),
                policy, lines, acceptedAt);
}

Backend::Decision Backend::refusal(const PeerAddress& peer, Refusal kind, std::string_view why,
                                   LineBatch& lines) {
  if (tally_) [[unlikely]] {
    tally_->Refused(kind);
  }
  if (Log == LogForm::Json) [[unlikely]] {
    lines.text += decisionJson(peer, true, {}, std::nullopt, why);
  } else {
    lines.text += "[DROP] Connection from ";
    lines.text += peer.remote;
    lines.text += '\n';
  }
  ++lines.lines;
  Decision d;
  if (onRefusal_) {
    d.report = Decision::Report::Refusal;
    d.who = peer.remote;
    d.why = why;
  }
  return d;
}

Backend::Decision Backend::decide(const PeerAddress& addr, const Policy& policy, LineBatch& lines,
                                  TimePoint acceptedAt) {
  const auto conn = NewConn(addr.ip, addr.port, Type, addr.address ? &*addr.address : nullptr);
  Outcome outcome = Dispatch(conn, policy.globals, policy.listeners);
  if (tally_) [[unlikely]] {
    tally_->Decided(policy, outcome, acceptedAt);
  }
  if (Log == LogForm::Json) [[unlikely]] {
    // "default": no listener decided, and the peer was accepted by default.
    lines.text += decisionJson(
        addr, outcome.dropped, outcome.decided ? outcome.decided->Name : "default",
        outcome.faulted ? std::optional<std::string_view>(outcome.fault) : std::nullopt,
        std::nullopt);
  } else {
    lines.text += outcome.dropped ? "[DROP] Connection from " : "[ACCEPT] Connection from ";
    lines.text += addr.remote;
    lines.text += '\n';
  }
  ++lines.lines;
  Decision d;
  d.banner = outcome.accepted;
  if (outcome.faulted && onFault_) {
    d.report = Decision::Report::Fault;
    d.who = outcome.faulted->Name;
    d.why = std::move(outcome.fault);
    d.line = outcome.faultLine;
  }
  return d;
}

void Backend::report(const Decision& d) {
  switch (d.report) {
    case Decision::Report::None:
      return;
    case Decision::Report::Fault:
      onFault_(d.who, d.line, d.why);
      return;
    case Decision::Report::Refusal:
      onRefusal_(d.who, d.why);
      return;
  }
}

void Backend::writeLines(LineBatch& lines) {
  console_.WriteLines(lines.text, lines.lines);
  lines.text.clear();
  lines.lines = 0;
}

void Backend::handleConnection(int fd, const PeerAddress& addr, const Policy& policy) {
  ClassicFinisher finisher(*this);
  finisher.Finish(fd, decide(addr, policy, finisher.lines, {}));
}

void Backend::closeInOrder(int fd) {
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

}  // namespace qel::runtime
