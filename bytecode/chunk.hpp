// Instructions and chunks: the compiled form of a listener or of a global's value.
// A chunk is filled by the compiler and read-only once handed out; any number
// of threads may then read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bytecode/opcodes.hpp"
#include "stdlib/value.hpp"

namespace qel::bytecode {

struct Instruction {
  std::int64_t Opcode = 0;  // any value may be stored; the listing shows others as UNKNOWN
  stdlib::Value Operand;    // nil when the instruction takes none
};

// A run of instructions compiled from one source line: those from index
// `first` up to the next run's first (or the end of the code).
struct LineRun {
  std::uint32_t first = 0;
  std::uint32_t line = 0;  // from 1; 0 when the compiler could not tell
  bool operator==(const LineRun&) const = default;
};

struct Chunk {
  std::vector<Instruction> Code;  // an instruction's index is its address
  std::vector<stdlib::Value> Constants;
  // Where the code came from in the source, one run per change of line, in
  // order of `first`; empty when the compiler was given no source. Only read
  // when a fault is reported, never as the code runs.
  std::vector<LineRun> Lines;

  // Appends one instruction.
  void Write(std::int64_t op, stdlib::Value operand);
  // Appends one instruction compiled from source `line`: it extends the last
  // run of Lines when that run is of the same line, else starts one.
  void Write(std::int64_t op, stdlib::Value operand, std::uint32_t line);
  // The source line of the instruction at `index`; 0 when not known (no
  // line table, or an index before its first run or past the code).
  std::uint32_t LineOf(std::int64_t index) const;
  // Appends `val` to the constants (never shared with an equal one) and gives its index.
  std::int64_t AddConstant(stdlib::Value val);
};

std::shared_ptr<Chunk> NewChunk();

}  // namespace qel::bytecode
