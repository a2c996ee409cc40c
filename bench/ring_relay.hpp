// A minimal relay through io_uring, for relay_bench alone: what relaying on
// the io_uring serving path would cost, against relay::Relayer's epoll loop.
// One thread, one ring, one upstream; none of the Relayer's timeouts, resets,
// PROXY headers or Drain (a failure just closes both sides).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace qel::bench {

class RingRelay {
 public:
  enum class Form {
    Splice,   // IORING_OP_SPLICE socket -> pipe -> socket, the two hard-linked
    Buffers,  // IORING_OP_RECV into a provided-buffer ring, then IORING_OP_SEND
  };
  // Starts the ring's thread; aborts when no ring can be set up.
  RingRelay(Form form, const sockaddr_in& upstream);
  RingRelay(const RingRelay&) = delete;
  RingRelay& operator=(const RingRelay&) = delete;
  ~RingRelay();  // joins the thread; what is still relayed is closed

  // Takes the accepted connection `fd` over and relays it to the upstream.
  // Thread-safe.
  void Take(int fd);
  // Connections taken and not yet closed. Thread-safe.
  std::size_t InFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::bench
