// The registry of compiled listeners and the dispatch of one connection
// through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/chunk.hpp"
#include "directives/directives.hpp"
#include "runtime/conn.hpp"
#include "runtime/vm.hpp"

namespace qel::runtime {

struct Listener {
  std::string Name;
  std::shared_ptr<const bytecode::Chunk> Chunk;
  std::shared_ptr<const PreparedChunk> Prepared;  // Chunk, resolved once
};

// A process-wide registry, in registration order, for embedding the runtime
// without a Policy. `qel run` does not use it: the backend is handed its
// listeners in a Policy. Fill it before dispatching; read-only afterwards.
extern std::vector<Listener> activeListeners;

// Appends a listener to activeListeners, preparing its chunk. Not thread-safe.
void RegisterListener(std::string_view name, std::shared_ptr<const bytecode::Chunk> chunk);

struct Outcome {
  bool accepted;
  bool dropped;  // exactly one of the two is true
  // The listener whose accept, drop or fault decided (one of those given to
  // Dispatch), or null when none decided and the policy's default did.
  const Listener* decided = nullptr;
  // When the drop is a fault: the listener that faulted (one of those given
  // to Dispatch) and the fault's text ("VM Panic: ..."). Otherwise null and
  // empty (nothing allocated).
  const Listener* faulted = nullptr;
  std::string fault;
  // When the drop is a fault: the source line of the instruction that
  // faulted, from the chunk's line table; 0 when not known (a chunk compiled
  // without its source's lines, a fault before any instruction).
  std::uint32_t faultLine = 0;
};

// Runs the listeners of `listeners` in order on `conn`, each in a fresh VM
// whose only local is conn and whose globals are `globals`: the first that
// faults or sets its drop flag drops the connection, the first that sets only
// its accept flag accepts it, and when none decides `byDefault` does (the
// policy's @default). A fault is reported in the outcome.
// Thread-safe as long as nothing changes the listeners or the globals.
Outcome Dispatch(const stdlib::Ref<Conn>& conn, const GlobalsMap& globals,
                 const std::vector<Listener>& listeners,
                 directives::Decision byDefault = directives::Decision::Accept);
// The same over activeListeners.
Outcome Dispatch(const stdlib::Ref<Conn>& conn, const GlobalsMap& globals);

}  // namespace qel::runtime
