// The prepared form of a chunk, which is what the interpreter runs: names
// resolved to variable slots, connection members and builtins, operands
// checked once, and common runs of instructions fused into one operation. A
// prepared chunk behaves exactly as the instructions it came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/builtins.hpp"
#include "bytecode/chunk.hpp"
#include "bytecode/opcodes.hpp"
#include "runtime/globals.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

enum class PreparedOp : std::uint8_t {
// One operation per opcode, of the same name and number, its operand
// resolved into the fields that the opcode's row in bytecode/opcodes.hpp
// names: OP_LOAD_CONST `constant`; OP_LOAD_VAR and OP_STORE_VAR `slot`;
// OP_GET_MEMBER `member`; OP_JUMP and OP_JUMP_IF_FALSE `target`, at most the
// code size; OP_CALL_BUILTIN `builtin`.
#define QEL_PREPARED_OPCODE(name, ...) name,
  QEL_OPCODES(QEL_PREPARED_OPCODE)
#undef QEL_PREPARED_OPCODE

  // What preparing makes besides.
  Nop,    // an opcode outside the table, or a builtin name not in its table
  Fault,  // an operand found bad: raises `fault` at once
  // OP_GET_MEMBER with an operand that is not text: pops the object first,
  // then raises `fault`.
  PopThenFault,
  // OP_JUMP_IF_FALSE with a bad target: pops and checks the condition as
  // usual, and raises `fault` only when the jump would be taken.
  JumpIfFalseThenFault,
  // Fused OP_LOAD_VAR `slot`; OP_GET_MEMBER `member`. Reads the member in
  // place, without the connection's reference passing through the stack.
  LoadMember,
  // Fused OP_LOAD_VAR `slot`; OP_GET_MEMBER `member`; OP_LOAD_CONST
  // `constant`; OP_EQ or OP_NEQ; OP_JUMP_IF_FALSE `target`: an `if` that
  // tests a member against a literal. Leaves the stack as it found it.
  LoadMemberTestJump,
  // OP_LOAD_VAR `slot` of a global whose set the policy read when it loaded
  // (`setSlot` is `slot`, or -1 when the chunk never stores to it): pushes
  // the variable's local value when it has one, else that set, constant
  // `constant`.
  LoadVarOrSet,
  // Fused OP_LOAD_VAR `slot`; OP_GET_MEMBER `member`; then constant
  // `constant`, a set (OP_LOAD_CONST of a set literal, or LoadVarOrSet,
  // `setSlot` the variable it reads first, else -1); OP_CALL_BUILTIN in.
  // Looks the peer's address up as a number when the record has it.
  LoadMemberIn,
  // LoadMemberIn (its set a constant: `setSlot` -1) fused with the
  // OP_JUMP_IF_FALSE `target` after it: an `if` that tests a member against
  // a set. Leaves the stack as it found it.
  LoadMemberInJump,
};

// The operation that an opcode prepares to when its operand is good.
constexpr PreparedOp PreparedOpOf(bytecode::Op op) { return static_cast<PreparedOp>(op); }
static_assert(static_cast<std::int64_t>(PreparedOp::Nop) == bytecode::kOpcodeCount);

// How many of the chunk's instructions each fused operation stands for, its
// width, defined once: preparing fuses a run only when no jump lands inside
// its width, and the interpreter steps over that many. The covered
// instructions stay in place behind the fused operation, so a prepared
// operation's index is always that of the chunk's instruction it starts at,
// and the one a fused operation ends at is that index plus its width less one.
struct FusedWidth {
  PreparedOp op;
  std::int32_t width;
};
inline constexpr std::array kFusedWidths = {
    FusedWidth{PreparedOp::LoadMember, 2},
    FusedWidth{PreparedOp::LoadMemberTestJump, 5},
    FusedWidth{PreparedOp::LoadMemberIn, 4},
    FusedWidth{PreparedOp::LoadMemberInJump, 5},
};
// The width of `op`: its row's for a fused operation, else 1.
constexpr std::int32_t WidthOf(PreparedOp op) {
  for (const FusedWidth& f : kFusedWidths) {
    if (f.op == op) return f.width;
  }
  return 1;
}
static_assert(
    [] {
      for (std::size_t i = 0; i < kFusedWidths.size(); ++i) {
        if (kFusedWidths[i].width < 2) return false;
        for (std::size_t j = i + 1; j < kFusedWidths.size(); ++j) {
          if (kFusedWidths[i].op == kFusedWidths[j].op) return false;
        }
      }
      return true;
    }(),
    "a fused operation covers at least two instructions and has one row");
static_assert(WidthOf(PreparedOp::LoadMemberInJump) == WidthOf(PreparedOp::LoadMemberIn) + 1,
              "LoadMemberInJump is LoadMemberIn and the jump after it");
static_assert(WidthOf(PreparedOp::LoadMemberTestJump) == WidthOf(PreparedOp::LoadMember) + 3,
              "LoadMemberTestJump is LoadMember, the constant, the test and the jump");

// 16 bytes, so a listener's code spans few cache lines. Fields that an
// operation does not use are left as made.
struct PreparedInstruction {
  PreparedOp op = PreparedOp::Nop;
  bytecode::Builtin builtin{};  // OP_CALL_BUILTIN
  // An index into bytecode::kConnFields, -1 for a name not there.
  std::int8_t member = -1;
  // LoadMemberTestJump: fused from OP_NEQ, so it jumps when the member equals
  // the constant; from OP_EQ it jumps when they differ.
  bool jumpIfEqual = false;
  std::int32_t slot = 0;      // a variable: index into the chunk's names
  std::int32_t constant = 0;  // index into the chunk's constants
  // No operation both jumps and faults, so the two share their storage.
  union {
    std::int32_t target = 0;  // the index of the instruction to continue at
    std::int32_t fault;       // which of the chunk's fault descriptions to raise
    std::int32_t setSlot;     // LoadVarOrSet, LoadMemberIn
  };
};
static_assert(sizeof(PreparedInstruction) == 16);

// A chunk resolved once; immutable, and read by any number of threads at once.
//
// One allocation holds this header, the constants and the code, so running a
// listener touches a couple of neighbouring cache lines and a policy of many
// listeners stays compact. What only faults and lookups by name read lives
// apart, in `cold`.
class PreparedChunk {
 public:
  std::int32_t codeSize = 0;
  std::int32_t slotCount = 0;  // variable names
  std::int32_t connSlot = -1;  // the slot of "conn", or -1 when the code never names it
  std::int32_t constantCount = 0;
  const PreparedInstruction* code = nullptr;
  const stdlib::Value* constants = nullptr;

  // The variable name of `slot`.
  const std::string& name(std::size_t slot) const { return cold_->names[slot]; }
  // The description of fault `i`, without the "VM Panic: " prefix.
  const std::string& fault(std::int32_t i) const {
    return cold_->faults[static_cast<std::size_t>(i)];
  }
  // The slot of a variable name, or -1 when the code never names it.
  int slotOf(std::string_view name) const;

 private:
  friend class Preparer;
  struct Cold {
    std::shared_ptr<const bytecode::Chunk> chunk;
    std::vector<std::string> names;  // by slot
    std::vector<std::string> faults;
  };
  Cold* cold_ = nullptr;
};

struct PrepareOptions {
  // Globals whose values `in` reads, by name, as the sets the policy read
  // when it loaded; a variable of such a name that is followed by `in`
  // pushes its set (unless the run has set a local of that name). Null: none.
  const GlobalsMap* sets = nullptr;
  // Fuse common runs of instructions and point jumps that land on a return
  // past the end. Off, every instruction prepares to one operation of its
  // own and jumps keep their targets: the plain form that tests and fuzzing
  // run beside the fused one, which must behave the same.
  bool fuse = true;
};

// Prepares `chunk`; null for a null chunk. Never fails: a bad operand
// prepares to an operation that raises its fault when it is reached.
std::shared_ptr<const PreparedChunk> Prepare(std::shared_ptr<const bytecode::Chunk> chunk,
                                             PrepareOptions options = {});

}  // namespace qel::runtime
