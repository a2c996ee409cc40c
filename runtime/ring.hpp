// Serving through io_uring, each serving thread with a ring of its own (see
// ring.cpp). The ring knows the backend only through a ServingContext.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/relayer.hpp"
#include "runtime/policy.hpp"
#include "runtime/room.hpp"

namespace qel::runtime {

class Console;
class Judge;
class PolicyInForce;

// Why this process cannot serve through io_uring (the rings cannot be made,
// or the kernel lacks an operation they need); the empty text when it can.
// Thread-safe.
std::string UringUnavailable();

// What a serving thread's ring needs of the backend it serves for, and all
// it may use of it. Plain references, so that nothing on a connection's path
// is a virtual call.
struct ServingContext {
  const Judge& judge;                 // every outcome, the balancer gate, the header waiter
  Console& console;                   // room for lines, and the batches' hand-over
  PolicyInForce& policy;              // the policy in force
  const std::atomic<bool>& stopping;  // the backend is stopping
  const std::vector<int>& listenFds;  // one a bind address, or one on every address
  relay::Relayer& relayer;            // takes the connections relayed to an upstream
  Room& room;      // taken for each accept armed (the relayed connections' bound)
  unsigned slots;  // connections the ring holds at most
};

// Serves through a ring of the calling thread's own until `serving.stopping`
// (every connection taken off the listening socket's queue by its accepts
// served): true; false, having served nothing, when no ring can be made.
// `beat` counts the thread's steps (odd while it handles connections);
// `policy` and `seen` are the thread's policy and its version (see
// PolicyInForce).
bool ServeThroughRing(const ServingContext& serving, std::atomic<std::uint64_t>& beat,
                      PolicyRef& policy, std::uint64_t& seen);

}  // namespace qel::runtime
