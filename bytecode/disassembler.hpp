// The listing of a chunk: a header line, then one line per instruction.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "bytecode/chunk.hpp"

namespace qel::bytecode {

// Entry i names opcode i.
extern const std::array<std::string_view, kOpcodeCount> opcodeNames;

// The listing of `chunk` under `name`, as text.
std::string FormatChunk(const Chunk& chunk, std::string_view name);
// Writes the listing to `out` (standard output by default). Never fails.
void DisassembleChunk(const Chunk& chunk, std::string_view name, std::FILE* out = stdout);

}  // namespace qel::bytecode
