// What the runs for one connection may use, and the fault that ends a run
// when a part of it runs out where it cannot be checked in place. Below both
// the value stack, which enforces the stack's part, and the VM.
#pragma once

#include <cstdint>
#include <string>

namespace qel::runtime {

// What the runs for one connection may use, all its listeners together:
// generous for any real policy (which runs each instruction once and builds
// short texts), and small enough that no policy can take a serving thread or
// the process's memory with it. A run that would go past it faults, so the
// connection is dropped. Running out of memory inside a run is the same.
struct RunBudget {
  static constexpr std::int64_t kMaxTextBytes = 1 << 20;    // text built by `+`
  static constexpr std::int64_t kMaxAppends = 1 << 20;      // values added to Lists
  static constexpr std::int64_t kMaxStackValues = 1 << 20;  // values on the stack at once
  // Instructions run again by jumping backward (code from the compiler only
  // jumps forward, so it runs each instruction at most once).
  static constexpr std::int64_t kMaxRepeatedSteps = 1 << 24;
  std::int64_t textBytes = 0;
  std::int64_t appends = 0;
  std::int64_t repeatedSteps = 0;
};

// Thrown inside a run when a part of the budget that cannot be checked where
// it is used runs out (the stack); the run turns it into its fault.
struct BudgetExceeded {
  std::string what;
};

}  // namespace qel::runtime
