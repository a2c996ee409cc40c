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

struct Chunk {
  std::vector<Instruction> Code;  // an instruction's index is its address
  std::vector<stdlib::Value> Constants;

  // Appends one instruction.
  void Write(std::int64_t op, stdlib::Value operand);
  // Appends `val` to the constants (never shared with an equal one) and gives its index.
  std::int64_t AddConstant(stdlib::Value val);
};

std::shared_ptr<Chunk> NewChunk();

}  // namespace qel::bytecode
