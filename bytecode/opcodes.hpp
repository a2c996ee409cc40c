// The instruction set, defined once. A row gives the opcode's name (its
// number is its position in the list, and the listing shows the name as
// text), the kind of operand the virtual machine requires (Nil: none, and
// whatever is stored is never read), what that operand means, and what the
// instruction does. The compiler's opcode constants, the listing, the VM's
// operand checks and its fault texts are all read from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stdlib/value.hpp"

#define QEL_OPCODES(X)                                                                            \
  X(OP_LOAD_CONST, Integer, "index into the chunk's constants", "push the constant")              \
  X(OP_LOAD_VAR, Text, "variable name", "push the local of that name, else the global, else nil") \
  X(OP_STORE_VAR, Text, "variable name", "pop a value into the local of that name")               \
  X(OP_GET_MEMBER, Text, "member name",                                                           \
    "pop a value; push that member of it when it is a connection, else nil")                      \
  X(OP_EQ, Nil, "", "pop b, then a; push whether a equals b")                                     \
  X(OP_NEQ, Nil, "", "pop b, then a; push whether a differs from b")                              \
  X(OP_GT, Nil, "", "pop b, then a; push whether a orders after b")                               \
  X(OP_LT, Nil, "", "pop b, then a; push whether a orders before b")                              \
  X(OP_GTE, Nil, "", "pop b, then a; push whether a orders after or with b")                      \
  X(OP_LTE, Nil, "", "pop b, then a; push whether a orders before or with b")                     \
  X(OP_AND, Nil, "", "pop two booleans; push whether both are true")                              \
  X(OP_OR, Nil, "", "pop two booleans; push whether either is true")                              \
  X(OP_NOT, Nil, "", "pop a boolean; push its opposite")                                          \
  X(OP_JUMP, Integer, "absolute index of the next instruction", "continue at the target")         \
  X(OP_JUMP_IF_FALSE, Integer, "absolute index of the next instruction",                          \
    "pop a boolean; continue at the target when it is false")                                     \
  X(OP_ACCEPT, Nil, "", "set the accept flag")                                                    \
  X(OP_DROP, Nil, "", "set the drop flag")                                                        \
  X(OP_CALL_BUILTIN, Text, "builtin name (bytecode/builtins.hpp)",                                \
    "run the builtin of that name; a name not in the table does nothing")                         \
  X(OP_RETURN, Nil, "", "end the run")                                                            \
  X(OP_HALT, Nil, "", "end the run")

namespace qel::bytecode {

enum class Op : std::int64_t {
#define QEL_OPCODE_ENUM(name, ...) name,
  QEL_OPCODES(QEL_OPCODE_ENUM)
#undef QEL_OPCODE_ENUM
};

struct OpcodeInfo {
  std::string_view name;
  stdlib::Kind operand;             // what the VM requires; Nil for an opcode that takes none
  std::string_view operandMeaning;  // empty when it takes none
  std::string_view effect;
};

inline constexpr std::array kOpcodes = {
#define QEL_OPCODE_INFO(name, operand, meaning, effect) \
  OpcodeInfo{#name, stdlib::Kind::operand, meaning, effect},
    QEL_OPCODES(QEL_OPCODE_INFO)
#undef QEL_OPCODE_INFO
};
inline constexpr std::int64_t kOpcodeCount = static_cast<std::int64_t>(kOpcodes.size());

// The row of a valid opcode.
constexpr const OpcodeInfo& OpcodeInfoOf(Op op) { return kOpcodes[static_cast<std::size_t>(op)]; }
constexpr std::string_view OpcodeName(Op op) { return OpcodeInfoOf(op).name; }

}  // namespace qel::bytecode
