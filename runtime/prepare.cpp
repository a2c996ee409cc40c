// Preparing a chunk: each instruction resolved on its own, then common runs
// fused, then the whole laid out in one block.
#include "runtime/prepared.hpp"

#include <algorithm>
#include <new>

#include "bytecode/conn_fields.hpp"
#include "runtime/membership.hpp"

namespace qel::runtime {

using bytecode::Op;
using stdlib::Kind;
using stdlib::Value;

// A linear search in slot order. Preparer::slot adds a name only when it is not there yet, so the
// first match is the only one.
int PreparedChunk::slotOf(std::string_view name) const {
  for (std::size_t i = 0; i < cold_->names.size(); ++i) {
    if (cold_->names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The working state for preparing one chunk. layOut moves the members out into the result, so
// run() may be called once per object.
class Preparer {
 public:
  Preparer(std::shared_ptr<const bytecode::Chunk> chunk, PrepareOptions options)
      : chunk_(std::move(chunk)), options_(options) {}

  // The steps depend on their order: readSets must come before fuse, which recognises a set by the
  // constants readSets added. The jump targets are taken from the chunk's own operands and serve
  // both steps, because neither shifts an instruction.
  std::shared_ptr<const PreparedChunk> run() {
    const auto& code = chunk_->Code;
    code_.reserve(code.size());
    for (const auto& ins : code) code_.push_back(single(ins));
    if (options_.fuse) {
      const std::vector<bool> targets = jumpTargets();
      readSets(targets);
      fuse(targets);
      endJumpsToReturn();
    }
    return layOut();
  }

 private:
  static PreparedInstruction make(PreparedOp op) {
    PreparedInstruction p;
    p.op = op;
    return p;
  }

  // The fault number is the description's index in faults_, so the first one raised gets 0.
  // `fault` shares its storage with `target` and `setSlot`; an operation made here must use
  // neither.
  PreparedInstruction raise(PreparedOp op, std::string description) {
    PreparedInstruction p = make(op);
    faults_.push_back(std::move(description));
    p.fault = static_cast<std::int32_t>(faults_.size()) - 1;
    return p;
  }

  // Slots are numbered by first appearance: code naming conn, x, conn gets 0, 1, 0. Loads and
  // stores of one name thus share a slot.
  std::int32_t slot(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<std::int32_t>(i);
    }
    names_.emplace_back(name);
    return static_cast<std::int32_t>(names_.size()) - 1;
  }

  std::int64_t codeSize() const { return static_cast<std::int64_t>(chunk_->Code.size()); }

  // Where the chunk's jumps may land: nothing is fused across such a place.
  std::vector<bool> jumpTargets() const {
    // Targets that are negative, not integers or past the last instruction are left unmarked: no
    // instruction stands there that a fused run could cover.
    std::vector<bool> target(chunk_->Code.size() + 1, false);
    for (const auto& ins : chunk_->Code) {
      if ((ins.Opcode == static_cast<std::int64_t>(Op::OP_JUMP) ||
           ins.Opcode == static_cast<std::int64_t>(Op::OP_JUMP_IF_FALSE)) &&
          ins.Operand.isInteger() && ins.Operand.integer() >= 0 &&
          ins.Operand.integer() < codeSize()) {
        target[static_cast<std::size_t>(ins.Operand.integer())] = true;
      }
    }
    return target;
  }

  // Gives exactly one operation per instruction, whatever is wrong with it, so an index into code_
  // is also an index into the chunk's code and jump targets need no translation.
  PreparedInstruction single(const bytecode::Instruction& ins) {
    // Must come before the cast and the table lookup, which need an opcode inside the table.
    if (ins.Opcode < 0 || ins.Opcode >= bytecode::kOpcodeCount) return make(PreparedOp::Nop);
    const Op op = static_cast<Op>(ins.Opcode);
    const bytecode::OpcodeInfo& info = bytecode::OpcodeInfoOf(op);
    const Value& operand = ins.Operand;
    // A Nil kind in the table means that the opcode takes no operand, so one that is present is
    // ignored. Past this check the operand has the kind its opcode needs, which the integer() and
    // text() calls below rely on.
    if (info.operand != Kind::Nil && operand.kind() != info.operand) {
      std::string description = std::string(info.name) + " operand: expected " +
                                std::string(stdlib::kindName(info.operand)) + ", got " +
                                std::string(stdlib::kindName(operand.kind()));
      // Each faults where it would have read the operand.
      const PreparedOp raised = op == Op::OP_GET_MEMBER      ? PreparedOp::PopThenFault
                                : op == Op::OP_JUMP_IF_FALSE ? PreparedOp::JumpIfFalseThenFault
                                                             : PreparedOp::Fault;
      return raise(raised, std::move(description));
    }
    PreparedInstruction p = make(PreparedOpOf(op));
    switch (op) {
      case Op::OP_LOAD_CONST: {
        const std::int64_t i = operand.integer();
        const auto n = static_cast<std::int64_t>(chunk_->Constants.size());
        // With 3 constants the valid indexes are 0 to 2; a load of 3 becomes a fault that is
        // raised only if the run reaches it.
        if (i < 0 || i >= n) {
          return raise(PreparedOp::Fault, "constant index " + std::to_string(i) +
                                              " out of range (" + std::to_string(n) +
                                              " constants)");
        }
        p.constant = static_cast<std::int32_t>(i);
        return p;
      }
      case Op::OP_LOAD_VAR:
      case Op::OP_STORE_VAR:
        p.slot = slot(operand.text());
        return p;
      case Op::OP_GET_MEMBER:
        // A name that is not a connection field is no fault here: it stays as member -1. The
        // narrowing cast is covered by the static_assert on kConnFieldCount below the class.
        p.member = static_cast<std::int8_t>(bytecode::ConnFieldIndex(operand.text()));
        return p;
      case Op::OP_JUMP:
      case Op::OP_JUMP_IF_FALSE: {
        // In a chunk of 10 instructions a target of 50 becomes 10, the end, while -1 becomes a
        // fault. For OP_JUMP_IF_FALSE that fault waits until the jump would be taken.
        const std::int64_t t = operand.integer();
        if (t < 0) {
          return raise(op == Op::OP_JUMP ? PreparedOp::Fault : PreparedOp::JumpIfFalseThenFault,
                       "jump target " + std::to_string(t) + " out of range");
        }
        // Beyond the end means "end the run": clamp it there.
        p.target = static_cast<std::int32_t>(std::min(t, codeSize()));
        return p;
      }
      case Op::OP_CALL_BUILTIN: {
        const auto builtin = bytecode::FindBuiltin(operand.text());
        if (!builtin) return make(PreparedOp::Nop);
        p.builtin = *builtin;
        return p;
      }
      default:  // an opcode without an operand; one with an operand resolves it above
        return p;
    }
  }

  // The set `in` tests is read now rather than at every run: a text literal
  // becomes the set it writes (one that does not read stays text, to fault
  // as it runs), and a global the policy holds a set for pushes that set.
  void readSets(const std::vector<bool>& target) {
    // Looks at each load directly before an `in` call. When a jump lands on the call, its operand
    // may come from another path, so that load is left alone.
    for (std::size_t i = 0; i + 1 < code_.size(); ++i) {
      if (target[i + 1] || code_[i + 1].op != PreparedOp::OP_CALL_BUILTIN ||
          code_[i + 1].builtin != bytecode::Builtin::In) {
        continue;
      }
      PreparedInstruction& p = code_[i];
      if (p.op == PreparedOp::OP_LOAD_CONST) {
        const Value& literal = chunk_->Constants[static_cast<std::size_t>(p.constant)];
        if (!literal.isText()) continue;
        auto set = sets::ReadSetLiteral(literal.text());
        // The set gets a constant of its own instead of replacing the text, since other
        // instructions may load the same constant and still need it as text.
        if (set.ok()) p.constant = addConstant(SetValue(std::move(set.value())));
      } else if (p.op == PreparedOp::OP_LOAD_VAR && options_.sets) {
        const auto it =
            options_.sets->find(std::string_view(names_[static_cast<std::size_t>(p.slot)]));
        if (it == options_.sets->end()) continue;
        p.op = PreparedOp::LoadVarOrSet;
        // Without a store in the chunk the variable can have no local value from this code, so -1
        // spares the check for one. It also lets fuse take in the jump that follows.
        p.setSlot = storesTo(p.slot) ? p.slot : -1;
        p.constant = addConstant(it->second);
      }
    }
  }

  // Whether the chunk ever stores to the variable in `slot`.
  bool storesTo(std::int32_t slot) const {
    // A store anywhere counts, even one after the load, because a jump may go backwards. This runs
    // before fuse, while each operation still stands for one instruction.
    return std::any_of(code_.begin(), code_.end(), [&](const PreparedInstruction& p) {
      return p.op == PreparedOp::OP_STORE_VAR && p.slot == slot;
    });
  }

  // Numbering runs on from the chunk's own constants: with 3 of those, the first extra one gets
  // index 3. layOut must append extra_ in this same order.
  std::int32_t addConstant(Value v) {
    extra_.push_back(std::move(v));
    return static_cast<std::int32_t>(chunk_->Constants.size() + extra_.size() - 1);
  }

  // Only constants that readSets added can qualify, so indexes below `n` are refused before extra_
  // is read. The operation is checked first because `constant` is just a default 0 in operations
  // that do not use it.
  bool isSetConstant(const PreparedInstruction& p) const {
    if (p.op != PreparedOp::OP_LOAD_CONST && p.op != PreparedOp::LoadVarOrSet) return false;
    const auto n = static_cast<std::int32_t>(chunk_->Constants.size());
    return p.constant >= n && extra_[static_cast<std::size_t>(p.constant - n)].isSet();
  }

  // Replaces common runs of instructions by one operation that behaves the
  // same. The covered instructions stay in place but are jumped over.
  void fuse(const std::vector<bool>& target) {
    auto& code = code_;
    // Whether `op`'s width from `i` is within the code, no jump landing inside it.
    auto fits = [&](std::size_t i, PreparedOp op) {
      // Width 5 at index 4 covers 4 to 8. A jump to 4 is fine, as it starts the fused operation;
      // one to 5 through 8 would enter its middle and rules it out.
      const auto width = static_cast<std::size_t>(WidthOf(op));
      if (i + width > code.size()) return false;
      for (std::size_t j = i + 1; j < i + width; ++j) {
        if (target[j]) return false;
      }
      return true;
    };
    // Puts `f` at `i` and moves `i` to the last instruction it covers.
    auto place = [&](std::size_t& i, const PreparedInstruction& f) {
      code[i] = f;
      i += static_cast<std::size_t>(WidthOf(f.op)) - 1;
    };
    // After a fusion `i` stands on the last covered instruction and the loop's own step moves past
    // it, so fused runs never overlap.
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      if (code[i].op != PreparedOp::OP_LOAD_VAR || code[i + 1].op != PreparedOp::OP_GET_MEMBER)
        continue;
      PreparedInstruction f;
      f.slot = code[i].slot;
      f.member = code[i + 1].member;
      // The longer runs are tried before LoadMember, which would match the start of each of them.
      // fits() must stay first in these conditions: it also keeps the reads at i + 2 and beyond
      // inside the code.
      if (fits(i, PreparedOp::LoadMemberTestJump) && code[i + 2].op == PreparedOp::OP_LOAD_CONST &&
          (code[i + 3].op == PreparedOp::OP_EQ || code[i + 3].op == PreparedOp::OP_NEQ) &&
          code[i + 4].op == PreparedOp::OP_JUMP_IF_FALSE) {
        f.op = PreparedOp::LoadMemberTestJump;
        f.constant = code[i + 2].constant;
        // OP_JUMP_IF_FALSE jumps when the test fails, and a != test fails when both sides are
        // equal. So `conn.port != 22` jumps when the port is 22.
        f.jumpIfEqual = code[i + 3].op == PreparedOp::OP_NEQ;
        f.target = code[i + 4].target;
        place(i, f);
      } else if (fits(i, PreparedOp::LoadMemberIn) && isSetConstant(code[i + 2]) &&
                 code[i + 3].op == PreparedOp::OP_CALL_BUILTIN &&
                 code[i + 3].builtin == bytecode::Builtin::In) {
        f.constant = code[i + 2].constant;
        // The -1 has to be set for a plain constant: its unused field holds 0, which would name
        // the variable in slot 0.
        f.setSlot = code[i + 2].op == PreparedOp::LoadVarOrSet ? code[i + 2].setSlot : -1;
        // `setSlot` and `target` share storage, so the jump can be taken in only when no variable
        // has to be read first. Otherwise, or when a jump lands on the OP_JUMP_IF_FALSE, the
        // shorter LoadMemberIn is used and the jump stays an operation of its own.
        if (f.setSlot < 0 && fits(i, PreparedOp::LoadMemberInJump) &&
            code[i + 4].op == PreparedOp::OP_JUMP_IF_FALSE) {
          f.op = PreparedOp::LoadMemberInJump;
          f.target = code[i + 4].target;
        } else {
          f.op = PreparedOp::LoadMemberIn;
        }
        place(i, f);
      } else if (fits(i, PreparedOp::LoadMember)) {
        f.op = PreparedOp::LoadMember;
        place(i, f);
      }
    }
  }

  // A jump that lands on a return (or halt) ends the run there: point it
  // past the end instead, which ends the run the same way one step sooner.
  void endJumpsToReturn() {
    // A target may already equal `end`, which is no valid index, so `ends` tests the range before
    // it reads code_. Negative targets cannot occur, because single turned them into faults.
    const auto end = static_cast<std::int32_t>(code_.size());
    auto ends = [&](std::int32_t t) {
      return t < end &&
             (code_[t].op == PreparedOp::OP_RETURN || code_[t].op == PreparedOp::OP_HALT);
    };
    // Only operations whose shared field really is a target may be changed. JumpIfFalseThenFault
    // is left out because it keeps its fault number there.
    for (PreparedInstruction& p : code_) {
      const bool jumps = p.op == PreparedOp::OP_JUMP || p.op == PreparedOp::OP_JUMP_IF_FALSE ||
                         p.op == PreparedOp::LoadMemberTestJump ||
                         p.op == PreparedOp::LoadMemberInJump;
      if (jumps && ends(p.target)) p.target = end;
    }
  }

  // Builds the single block: header, then constants, then code. The constants are copied because
  // the chunk is shared and const, and the sets in extra_ follow them, as addConstant numbered
  // them.
  std::shared_ptr<const PreparedChunk> layOut() {
    std::vector<Value> constants = chunk_->Constants;
    for (Value& v : extra_) constants.push_back(std::move(v));
    const std::size_t constantBytes = constants.size() * sizeof(Value);
    void* memory = ::operator new(sizeof(PreparedChunk) + constantBytes +
                                  code_.size() * sizeof(PreparedInstruction));
    // The block is raw memory, so the header and each constant are constructed in place, and the
    // deleter below has to undo each of these steps by hand.
    auto* p = new (memory) PreparedChunk();
    auto* constantsAt = reinterpret_cast<Value*>(p + 1);
    for (std::size_t i = 0; i < constants.size(); ++i) new (&constantsAt[i]) Value(constants[i]);
    auto* codeAt = reinterpret_cast<PreparedInstruction*>(reinterpret_cast<char*>(constantsAt) +
                                                          constantBytes);
    std::copy(code_.begin(), code_.end(), codeAt);
    p->codeSize = static_cast<std::int32_t>(code_.size());
    p->slotCount = static_cast<std::int32_t>(names_.size());
    p->constantCount = static_cast<std::int32_t>(constants.size());
    p->code = codeAt;
    p->constants = constantsAt;
    // From here on names_ and faults_ are moved out, so slotCount is taken before this line.
    // slotOf searches the names in cold_, so connSlot can be set only after it.
    p->cold_ = new PreparedChunk::Cold{std::move(chunk_), std::move(names_), std::move(faults_)};
    p->connSlot = p->slotOf("conn");
    // The order matters: the constants and cold_ are reached through the header, so it is
    // destroyed after them, and the block is released last. A plain delete would skip the
    // constants' destructors.
    return std::shared_ptr<const PreparedChunk>(p, [](const PreparedChunk* q) {
      for (std::int32_t i = 0; i < q->constantCount; ++i) q->constants[i].~Value();
      delete q->cold_;
      q->~PreparedChunk();
      ::operator delete(const_cast<PreparedChunk*>(q));
    });
  }

  std::shared_ptr<const bytecode::Chunk> chunk_;
  // `sets` is a borrowed pointer, read only while run() works; the values taken from it are stored
  // in extra_.
  PrepareOptions options_;
  std::vector<PreparedInstruction> code_;
  std::vector<std::string> names_;
  std::vector<std::string> faults_;
  std::vector<Value> extra_;  // constants after the chunk's own: the sets read
};
// The constants begin directly behind the header, at p + 1, so the header's size must keep them
// aligned.
static_assert(sizeof(PreparedChunk) % alignof(Value) == 0);
static_assert(bytecode::kConnFieldCount <= 127, "a member index must fit PreparedInstruction");

// Each call uses a fresh Preparer and keeps nothing but its result, which shares ownership of the
// chunk through cold_.
std::shared_ptr<const PreparedChunk> Prepare(std::shared_ptr<const bytecode::Chunk> chunk,
                                             PrepareOptions options) {
  if (!chunk) return nullptr;
  return Preparer(std::move(chunk), options).run();
}

}  // namespace qel::runtime
