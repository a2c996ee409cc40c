/*
 * Renders a chunk as text in one pass, looking each opcode's name up in a table filled from
 * kOpcodes; DisassembleChunk writes the string that FormatChunk builds.
 */
#include "bytecode/disassembler.hpp"

#include <cinttypes>

namespace qel::bytecode {

const std::array<std::string_view, kOpcodeCount> opcodeNames = [] {
  std::array<std::string_view, kOpcodeCount> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kOpcodes[i].name;
  return names;
}();

std::string FormatChunk(const Chunk& chunk, std::string_view name) {
  std::string out;
  out.reserve(16 + name.size() + chunk.Code.size() * 28);
  out.append("== ").append(name).append(" ==\n");
  char offset[32];
  for (std::size_t i = 0; i < chunk.Code.size(); ++i) {
    const Instruction& ins = chunk.Code[i];
    std::snprintf(offset, sizeof offset, "%04zu ", i);
    out += offset;
    // Opcode may hold any signed value, so both bounds are checked before it indexes the table.
    const std::string_view opName = ins.Opcode >= 0 && ins.Opcode < kOpcodeCount
                                        ? opcodeNames[static_cast<std::size_t>(ins.Opcode)]
                                        : std::string_view("UNKNOWN");
    out += opName;
    // A nil operand adds nothing, not even padding. Otherwise OP_JUMP, 7 characters, gets 9 spaces
    // and then the separator, so operands line up.
    if (!ins.Operand.isNil()) {
      // The name left-aligned in 16 columns, never cut, then one space.
      if (opName.size() < 16) out.append(16 - opName.size(), ' ');
      out += ' ';
      out += ins.Operand.ToString();
    }
    out += '\n';
  }
  return out;
}

void DisassembleChunk(const Chunk& chunk, std::string_view name, std::FILE* out) {
  const std::string text = FormatChunk(chunk, name);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace qel::bytecode
