// The instruction set, defined once: the opcode numbers are the positions in
// this list, and the listing's names are the same identifiers as text.
#pragma once

#include <cstdint>

#define QEL_OPCODES(X) \
  X(OP_LOAD_CONST)     \
  X(OP_LOAD_VAR)       \
  X(OP_STORE_VAR)      \
  X(OP_GET_MEMBER)     \
  X(OP_EQ)             \
  X(OP_NEQ)            \
  X(OP_GT)             \
  X(OP_LT)             \
  X(OP_GTE)            \
  X(OP_LTE)            \
  X(OP_AND)            \
  X(OP_OR)             \
  X(OP_NOT)            \
  X(OP_JUMP)           \
  X(OP_JUMP_IF_FALSE)  \
  X(OP_ACCEPT)         \
  X(OP_DROP)           \
  X(OP_CALL_BUILTIN)   \
  X(OP_RETURN)         \
  X(OP_HALT)

namespace qel::bytecode {

enum class Op : std::int64_t {
#define QEL_OPCODE_ENUM(name) name,
  QEL_OPCODES(QEL_OPCODE_ENUM)
#undef QEL_OPCODE_ENUM
};

inline constexpr std::int64_t kOpcodeCount = 20;

}  // namespace qel::bytecode
