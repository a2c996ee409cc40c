// The io_uring relay of relay_bench (see ring_relay.hpp).
//
// Splice: each direction keeps a pipe (1 MiB, as the Relayer's first pipes)
// and one hard-linked pair in flight: a splice from the sender into the pipe,
// then one from the pipe into the receiver. Hard, not soft: a splice that
// moves fewer bytes than asked (nearly always) breaks a soft link. The kernel
// runs every splice on an io-wq worker (it cannot wait for readiness), so the
// sockets are made blocking: a worker sleeps in the splice until bytes come,
// and the second splice never waits for the pipe (SPLICE_F_NONBLOCK), which
// is empty when the first met the end.
//
// Buffers: the ring's receives pick a buffer from one provided-buffer ring
// shared by every connection; the buffer is sent as it came and given back
// once sent. A direction receives again while a send is in flight, up to
// kQueued buffers.
//
// Take submits the upstream's connect itself, under the lock that guards the
// submission queue; only the thread reaps completions.
#include "bench/ring_relay.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::bench {
namespace {

constexpr unsigned kEntries = 256;
constexpr unsigned kSpliceBytes = 1u << 20;
constexpr int kPipeBytes = 1 << 20;
constexpr unsigned kBufBytes = 64u << 10;
constexpr unsigned kBufs = 256;  // a power of two
constexpr std::uint16_t kGroup = 1;
constexpr std::size_t kQueued = 4;

enum Op : std::uintptr_t { kConnect = 0, kIn = 1, kOut = 2 };

struct Chunk {
  std::uint16_t bid;
  std::uint32_t length, sent;
};

// One way through a connection: dir[d] carries bytes from fd[d] to fd[1 - d]. eof means the sender
// has finished though bytes may remain here; done means the end has been passed on too.
struct Dir {
  int pipe[2] = {-1, -1};
  std::uint32_t held = 0;   // in the pipe
  std::deque<Chunk> queue;  // received, not yet all sent
  bool receiving = false, sending = false, eof = false, done = false;
};

// The alignment leaves the low three bits of a Conn's address zero for tag. ops counts the
// requests in flight that point at it and decides when it may be freed.
struct alignas(8) Conn {
  int fd[2];  // client, upstream
  Dir dir[2];
  int ops = 0;
  bool failed = false;
};

// Packs pointer, operation and direction into one user_data word: kOut for direction 1 sets the
// low bits to 2 << 1 | 1 = 5. The pointer is not null, so no tag equals 0, which run takes as the
// signal to stop.
std::uint64_t tag(Conn* c, Op op, int d) {
  return reinterpret_cast<std::uintptr_t>(c) | (op << 1) | static_cast<std::uintptr_t>(d);
}

}  // namespace

// Whoever queues a request holds lock. conns, starved and pipes are touched by the thread alone
// until the destructor has joined it.
struct RingRelay::Impl {
  Form form;
  sockaddr_in upstream;
  io_uring ring{};
  std::mutex lock;  // the submission queue
  std::atomic<std::size_t> inFlight{0};
  std::vector<Conn*> conns;
  std::vector<std::pair<Conn*, int>> starved;  // a receive found no buffer
  std::vector<std::array<int, 2>> pipes;
  io_uring_buf_ring* buffers = nullptr;
  char* memory = nullptr;
  std::thread thread;

  Impl(Form f, const sockaddr_in& u) : form(f), upstream(u) {
    if (io_uring_queue_init(kEntries, &ring, 0) != 0) std::abort();
    if (form == Form::Buffers) provideBuffers();
    thread = std::thread([this] { run(); });
  }
  ~Impl() {
    {
      std::lock_guard<std::mutex> g(lock);
      io_uring_sqe* s = sqe();
      io_uring_prep_nop(s);
      io_uring_sqe_set_data64(s, 0);  // stop (prep leaves the slot's old user_data)
      io_uring_submit(&ring);
    }
    // The lock has to be free by now: run takes it before it can see the stop request, so joining
    // under it would deadlock.
    thread.join();
    for (Conn* c : conns) {
      close(c->fd[0]);
      close(c->fd[1]);
      delete c;
    }
    for (const auto& p : pipes) {
      close(p[0]);
      close(p[1]);
    }
    io_uring_queue_exit(&ring);
    if (buffers != nullptr) {
      munmap(buffers, kBufs * sizeof(io_uring_buf));
      munmap(memory, std::size_t{kBufs} * kBufBytes);
    }
  }

  void provideBuffers() {
    void* r = mmap(nullptr, kBufs * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    void* m = mmap(nullptr, std::size_t{kBufs} * kBufBytes, PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (r == MAP_FAILED || m == MAP_FAILED) std::abort();
    buffers = static_cast<io_uring_buf_ring*>(r);
    memory = static_cast<char*>(m);
    io_uring_buf_ring_init(buffers);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(r);
    reg.ring_entries = kBufs;
    reg.bgid = kGroup;
    if (io_uring_register_buf_ring(&ring, &reg, 0) != 0) std::abort();
    for (unsigned i = 0; i < kBufs; ++i) {
      io_uring_buf_ring_add(buffers, memory + std::size_t{i} * kBufBytes, kBufBytes,
                            static_cast<std::uint16_t>(i), io_uring_buf_ring_mask(kBufs),
                            static_cast<int>(i));
    }
    // The kernel sees none of the added buffers until this moves the ring's tail.
    io_uring_buf_ring_advance(buffers, kBufs);
  }

  // Call with lock held. A full queue is submitted early to free its slots, so requests may reach
  // the kernel before the caller's own submit.
  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    if (s == nullptr) {
      io_uring_submit(&ring);
      s = io_uring_get_sqe(&ring);
    }
    if (s == nullptr) std::abort();
    return s;
  }

  void take(int fd) {
    const int nonblocking = form == Form::Buffers ? SOCK_NONBLOCK : 0;
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblocking, 0);
    if (up < 0) std::abort();
    if (form == Form::Splice) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The Conn now owns both sockets; ops starts at 1 for the connect request below.
    auto* c = new Conn{{fd, up}, {}, 1, false};
    // Counted before the submit: a connect that fails at once leads to fetch_sub on the thread,
    // which must not run first and wrap the count.
    inFlight.fetch_add(1);
    std::lock_guard<std::mutex> g(lock);
    io_uring_sqe* s = sqe();
    io_uring_prep_connect(s, up, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream);
    io_uring_sqe_set_data64(s, tag(c, kConnect, 0));
    io_uring_submit(&ring);
  }

  void run() {
    for (;;) {
      io_uring_cqe* cqe = nullptr;
      // Waits without the lock, or take could not submit while nothing completes.
      const int r = io_uring_wait_cqe(&ring, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) std::abort();
      std::lock_guard<std::mutex> g(lock);
      unsigned head = 0, seen = 0;
      bool stop = false;
      io_uring_for_each_cqe(&ring, head, cqe) {
        ++seen;
        if (cqe->user_data == 0) {
          stop = true;
        } else {
          complete(cqe->user_data, cqe->res, cqe->flags);
        }
      }
      io_uring_cq_advance(&ring, seen);
      io_uring_submit(&ring);
      if (stop) return;
    }
  }

  void complete(std::uint64_t data, int res, unsigned flags) {
    auto* c = reinterpret_cast<Conn*>(data & ~std::uint64_t{7});
    const auto op = static_cast<Op>((data >> 1) & 3);
    const int d = static_cast<int>(data & 1);
    // Taken off before the handlers add new requests, so that finishIfDone sees the true count.
    // That call may delete c, so it comes last.
    --c->ops;
    if (op == kConnect) {
      if (res < 0) {
        fail(c);
      } else {
        conns.push_back(c);
        start(c, 0);
        start(c, 1);
      }
    } else if (c->failed) {
      if (op == kOut && form == Form::Buffers) c->dir[d].sending = false;
      // A receive under way when the connection failed may still have taken a buffer that no queue
      // holds; without this it would be lost to the shared ring.
      if ((flags & IORING_CQE_F_BUFFER) != 0)
        giveBack(static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT));
    } else if (form == Form::Splice) {
      op == kIn ? splicedIn(c, d, res) : splicedOut(c, d, res);
    } else {
      op == kIn ? received(c, d, res, flags) : sent(c, d, res);
    }
    finishIfDone(c);
  }

  // Closes nothing: pending requests still have to complete, and finishIfDone closes the sockets
  // when the last is back.
  void fail(Conn* c) {
    c->failed = true;
    shutdown(c->fd[0], SHUT_RDWR);  // wakes what sleeps on them
    shutdown(c->fd[1], SHUT_RDWR);
  }
  // Half-closes the receiver, so it sees the end while the other direction keeps running.
  void passOn(Conn* c, int d) {
    shutdown(c->fd[1 - d], SHUT_WR);
    c->dir[d].done = true;
  }

  void finishIfDone(Conn* c) {
    // A request in flight still carries c in its tag, so even a failed connection waits for ops to
    // reach 0. Otherwise both directions must be done: a client that has finished sending can
    // still await its answer.
    if (c->ops > 0 || !(c->failed || (c->dir[0].done && c->dir[1].done))) return;
    for (Dir& dir : c->dir) {
      if (dir.pipe[0] >= 0) pipes.push_back({dir.pipe[0], dir.pipe[1]});
      for (const Chunk& k : dir.queue) giveBack(k.bid);
    }
    std::erase_if(starved, [c](const auto& s) { return s.first == c; });
    std::erase(conns, c);
    close(c->fd[0]);
    close(c->fd[1]);
    delete c;
    // Comes last, so that a count of 0 means the sockets are already closed.
    inFlight.fetch_sub(1);
  }

  void start(Conn* c, int d) {
    if (form == Form::Buffers) {
      receive(c, d);
      return;
    }
    Dir& dir = c->dir[d];
    if (pipes.empty()) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) std::abort();
      fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
      pipes.push_back({p[0], p[1]});
    }
    dir.pipe[0] = pipes.back()[0];
    dir.pipe[1] = pipes.back()[1];
    pipes.pop_back();
    splicePair(c, d);
  }

  void splicePair(Conn* c, int d) {
    Dir& dir = c->dir[d];
    io_uring_sqe* in = sqe();
    io_uring_prep_splice(in, c->fd[d], -1, dir.pipe[1], -1, kSpliceBytes, 0);
    in->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(in, tag(c, kIn, d));
    spliceOut(c, d);
    ++c->ops;
  }
  void spliceOut(Conn* c, int d) {
    io_uring_sqe* out = sqe();
    io_uring_prep_splice(out, c->dir[d].pipe[0], -1, c->fd[1 - d], -1, kSpliceBytes,
                         SPLICE_F_NONBLOCK);
    io_uring_sqe_set_data64(out, tag(c, kOut, d));
    ++c->ops;
  }
  void splicedIn(Conn* c, int d, int res) {
    if (res > 0) {
      c->dir[d].held += static_cast<std::uint32_t>(res);
    } else if (res == 0) {
      c->dir[d].eof = true;
    } else {
      fail(c);
    }
  }
  // Decides the next step once the second splice is back. If 5000 bytes went in and 3000 came out,
  // held is 2000 and spliceOut runs alone until it is 0; only then does eof end the direction or a
  // new pair start. -EAGAIN just means the pipe was empty.
  void splicedOut(Conn* c, int d, int res) {
    Dir& dir = c->dir[d];
    if (res > 0) dir.held -= static_cast<std::uint32_t>(res);
    if (res < 0 && res != -EAGAIN) {
      fail(c);
    } else if (dir.held > 0) {
      spliceOut(c, d);
    } else if (dir.eof) {
      // The pipe is empty here and can serve another connection; -1 keeps finishIfDone from
      // handing it back a second time.
      pipes.push_back({dir.pipe[0], dir.pipe[1]});
      dir.pipe[0] = dir.pipe[1] = -1;
      passOn(c, d);
    } else {
      splicePair(c, d);
    }
  }

  char* base(std::uint16_t bid) const { return memory + std::size_t{bid} * kBufBytes; }
  void giveBack(std::uint16_t bid) {
    io_uring_buf_ring_add(buffers, base(bid), kBufBytes, bid, io_uring_buf_ring_mask(kBufs), 0);
    io_uring_buf_ring_advance(buffers, 1);
    if (!starved.empty()) {
      // Copied, as pop_back destroys the entry. One returned buffer restarts one receive, the
      // latest to starve.
      const auto [c, d] = starved.back();
      starved.pop_back();
      receive(c, d);
    }
  }

  void receive(Conn* c, int d) {
    io_uring_sqe* s = sqe();
    // No address is given: the kernel picks a buffer from the group and reports its id in the
    // completion's flags.
    io_uring_prep_recv(s, c->fd[d], nullptr, kBufBytes, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kGroup;
    io_uring_sqe_set_data64(s, tag(c, kIn, d));
    c->dir[d].receiving = true;
    ++c->ops;
  }
  // Sends the unsent rest of the front chunk: 40000 of 65536 bytes sent leaves 25536 from offset
  // 40000. One send at a time per direction keeps the bytes in order.
  void send(Conn* c, int d) {
    Dir& dir = c->dir[d];
    const Chunk& k = dir.queue.front();
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, c->fd[1 - d], base(k.bid) + k.sent, k.length - k.sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(s, tag(c, kOut, d));
    dir.sending = true;
    ++c->ops;
  }
  void received(Conn* c, int d, int res, unsigned flags) {
    Dir& dir = c->dir[d];
    dir.receiving = false;
    if (res > 0) {
      const auto bid = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
      dir.queue.push_back({bid, static_cast<std::uint32_t>(res), 0});
      if (!dir.sending) send(c, d);
      // Stops at 4 chunks, at most 256 KiB, so a slow receiver holds back its sender; sent starts
      // receiving again.
      if (dir.queue.size() < kQueued) receive(c, d);
    } else if (res == 0) {
      dir.eof = true;
      if (dir.queue.empty()) passOn(c, d);
    } else if (res == -ENOBUFS) {
      // Not a failure: giveBack repeats the receive when a buffer returns.
      starved.emplace_back(c, d);
    } else {
      fail(c);
    }
  }
  void sent(Conn* c, int d, int res) {
    Dir& dir = c->dir[d];
    dir.sending = false;
    if (res < 0) {
      fail(c);
      return;
    }
    Chunk& k = dir.queue.front();
    k.sent += static_cast<std::uint32_t>(res);
    if (k.sent == k.length) {
      // Copied because pop_front destroys k.
      const std::uint16_t bid = k.bid;
      dir.queue.pop_front();
      giveBack(bid);
      // giveBack may just have restarted this direction, which sets receiving, or left it on the
      // starved list for later. Either way a receive here would be a second one for the same
      // direction.
      const bool isStarved = std::any_of(starved.begin(), starved.end(), [&](const auto& s) {
        return s.first == c && s.second == d;
      });
      if (!dir.receiving && !dir.eof && !isStarved && dir.queue.size() < kQueued) receive(c, d);
    }
    if (!dir.queue.empty()) {
      send(c, d);
    } else if (dir.eof) {
      passOn(c, d);
    }
  }
};

RingRelay::RingRelay(Form form, const sockaddr_in& upstream)
    : impl_(std::make_unique<Impl>(form, upstream)) {}
RingRelay::~RingRelay() = default;
void RingRelay::Take(int fd) { impl_->take(fd); }
// Reads the atomic without the lock; connections still connecting count too.
std::size_t RingRelay::InFlight() const { return impl_->inFlight.load(); }

}  // namespace qel::bench
