// The interpreter loop: one case per prepared operation, and within the call
// of a builtin one case per builtin, so that -Wswitch names any operation or
// builtin left without one.
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "bytecode/builtins.hpp"
#include "bytecode/opcodes.hpp"
#include "runtime/conn.hpp"
#include "runtime/membership.hpp"
#include "runtime/operators.hpp"
#include "runtime/prepared.hpp"
#include "runtime/vm.hpp"

namespace qel::runtime {

using bytecode::Builtin;
using bytecode::Op;
using stdlib::Kind;
using stdlib::kindName;

namespace {

// The member whose value is the peer's address.
constexpr int kIpMember = [] {
  for (std::size_t i = 0; i < bytecode::kConnFieldCount; ++i) {
    if (bytecode::kConnFields[i].source == bytecode::FieldSource::PeerIp)
      return static_cast<int>(i);
  }
  return -1;
}();

VMError panic(std::string_view what) { return VMError{"VM Panic: " + std::string(what)}; }

// `fault`, raised by the chunk's instruction at `index`.
VMError faultAt(std::int64_t index, VMError fault) {
  fault.Instruction = index;
  return fault;
}

// A fault of an operation that maps to one opcode, named after that opcode.
VMError panic(PreparedOp op, std::string_view what) {
  return panic(std::string(bytecode::OpcodeName(static_cast<Op>(op))) + ": " + std::string(what));
}

VMError panic(Builtin builtin, std::string_view what) {
  return panic(std::string(bytecode::BuiltinName(builtin)) + ": " + std::string(what));
}

}  // namespace

std::optional<VMError> VM::Run() { return runLoop(); }

std::optional<VMError> VM::runLoop() {
  if (!prepared_) return panic("no chunk to run");
  const PreparedChunk& pc = *prepared_;
  const PreparedInstruction* code = pc.code;
  const std::int64_t size = pc.codeSize;
  ValueStack& stack = Stack;
  Kind found = Kind::Nil;  // what a failed popBoolean popped

  // A variable: the local when set (even to nil), else the global, else nil.
  auto lookup = [&](std::int32_t slot) -> Value {
    Value scratch;
    if (const Value* v = localAt(static_cast<std::size_t>(slot), scratch)) return *v;
    auto it = Globals->find(std::string_view(pc.name(static_cast<std::size_t>(slot))));
    return it == Globals->end() ? Value() : it->second;
  };
  // The connection record the variable in `slot` holds, or null.
  auto connIn = [&](std::int32_t slot) -> const Conn* {
    const auto s = static_cast<std::size_t>(slot);
    if (present_[s]) return connAt(s);
    auto it = Globals->find(std::string_view(pc.name(s)));
    if (it != Globals->end() && it->second.isConn()) {
      return static_cast<const Conn*>(it->second.conn());
    }
    return nullptr;
  };
  // A member of the variable in `slot`, read in place; null for nil.
  auto member = [&](std::int32_t slot, std::int8_t index) -> const Value* {
    if (index < 0) return nullptr;
    const Conn* conn = connIn(slot);
    return conn ? &conn->Member(static_cast<std::size_t>(index)) : nullptr;
  };
  // The set that LoadVarOrSet and LoadMemberIn read: the local of `setSlot`
  // when the run has set one, else the constant. Read in place: a shared
  // set's count is not touched.
  auto setOperand = [&](const PreparedInstruction& ins, Value& scratch) -> const Value& {
    if (ins.setSlot >= 0) {
      if (const Value* v = localAt(static_cast<std::size_t>(ins.setSlot), scratch)) return *v;
    }
    return pc.constants[ins.constant];
  };
  auto popBoolean = [&](bool& out) -> bool {
    const Value v = stack.pop();
    found = v.kind();
    out = v.isBoolean() && v.boolean();
    return v.isBoolean();
  };
  auto notBoolean = [&](PreparedOp op) {
    return panic(op, "expected boolean, got " + std::string(kindName(found)));
  };

  // A jump backward runs instructions again: the budget counts them.
  auto repeats = [&](std::int64_t from, std::int64_t target) {
    return target <= from &&
           (budget_->repeatedSteps += from - target + 1) > RunBudget::kMaxRepeatedSteps;
  };
  auto tooManySteps = [] {
    return panic("a run may execute at most " + std::to_string(RunBudget::kMaxRepeatedSteps) +
                 " instructions again");
  };

  static const Value kNil;
  std::int64_t i = 0;
  // What runs out of budget or memory is caught here rather than in Run, so
  // the fault names the instruction that was running. A fused operation's
  // faults name the instruction of the run it covers that raises them.
  try {
    while (i < size) {
      const PreparedInstruction& ins = code[i];
      switch (ins.op) {
        case PreparedOp::OP_LOAD_CONST:
          stack.push(pc.constants[ins.constant]);
          break;
        case PreparedOp::OP_LOAD_VAR:
          stack.push(lookup(ins.slot));
          break;
        case PreparedOp::OP_STORE_VAR:
          storeLocal(static_cast<std::size_t>(ins.slot), stack.pop());
          break;
        case PreparedOp::OP_GET_MEMBER: {
          const Value obj = stack.pop();
          if (obj.isConn() && ins.member >= 0) {
            stack.push(
                static_cast<const Conn*>(obj.conn())->Member(static_cast<std::size_t>(ins.member)));
          } else {
            stack.push(Value());
          }
          break;
        }
        case PreparedOp::LoadMember: {
          const Value* v = member(ins.slot, ins.member);
          stack.push(v ? *v : Value());
          i += WidthOf(PreparedOp::LoadMember) - 1;  // the step below passes the last
          break;
        }
        case PreparedOp::LoadVarOrSet: {
          Value scratch;
          stack.push(setOperand(ins, scratch));
          break;
        }
        case PreparedOp::LoadMemberIn:
        case PreparedOp::LoadMemberInJump: {
          Value scratch;
          // The jump's target shares setSlot's storage: its set is a constant.
          const Value& set = ins.op == PreparedOp::LoadMemberInJump ? pc.constants[ins.constant]
                                                                    : setOperand(ins, scratch);
          const Conn* conn = ins.member >= 0 ? connIn(ins.slot) : nullptr;
          const Value& x = conn ? conn->Member(static_cast<std::size_t>(ins.member)) : kNil;
          bool held;
          if (set.isSet()) {
            const sets::Address* address =
                conn && ins.member == kIpMember ? conn->Address() : nullptr;
            held = address ? Holds(SetOf(set), *address) : Holds(SetOf(set), x);
          } else {
            std::string fault;
            const auto r = Membership(x, set, fault);
            if (!r) {
              // The call of `in`, last of LoadMemberIn's width.
              return faultAt(i + WidthOf(PreparedOp::LoadMemberIn) - 1, panic(Builtin::In, fault));
            }
            held = *r;
          }
          if (ins.op == PreparedOp::LoadMemberIn) {
            stack.push(Value::Boolean(held));
            i += WidthOf(PreparedOp::LoadMemberIn) - 1;
            break;
          }
          if (!held) {
            if (repeats(i, ins.target)) return faultAt(i + WidthOf(ins.op) - 1, tooManySteps());
            i = ins.target;  // the condition is false: take the jump
            continue;
          }
          i += WidthOf(PreparedOp::LoadMemberInJump) - 1;
          break;
        }
        case PreparedOp::LoadMemberTestJump: {
          const Value* v = member(ins.slot, ins.member);
          const bool equal = (v ? *v : kNil) == pc.constants[ins.constant];
          if (equal == ins.jumpIfEqual) {
            if (repeats(i, ins.target)) return faultAt(i + WidthOf(ins.op) - 1, tooManySteps());
            i = ins.target;  // the condition is false: take the jump
            continue;
          }
          i += WidthOf(PreparedOp::LoadMemberTestJump) - 1;
          break;
        }
        case PreparedOp::OP_EQ:
        case PreparedOp::OP_NEQ: {
          const Value b = stack.pop();
          const Value a = stack.pop();
          stack.push(Value::Boolean((a == b) == (ins.op == PreparedOp::OP_EQ)));
          break;
        }
        case PreparedOp::OP_GT:
        case PreparedOp::OP_LT:
        case PreparedOp::OP_GTE:
        case PreparedOp::OP_LTE: {
          const Value b = stack.pop();
          const Value a = stack.pop();
          std::string fault;
          const auto c = Order(a, b, fault);
          if (!c) return faultAt(i, panic(ins.op, fault));
          const bool r = ins.op == PreparedOp::OP_GT    ? *c > 0
                         : ins.op == PreparedOp::OP_LT  ? *c < 0
                         : ins.op == PreparedOp::OP_GTE ? *c >= 0
                                                        : *c <= 0;
          stack.push(Value::Boolean(r));
          break;
        }
        case PreparedOp::OP_AND:
        case PreparedOp::OP_OR: {
          bool b, a;
          if (!popBoolean(b) || !popBoolean(a)) return faultAt(i, notBoolean(ins.op));
          stack.push(Value::Boolean(ins.op == PreparedOp::OP_AND ? (a && b) : (a || b)));
          break;
        }
        case PreparedOp::OP_NOT: {
          bool a;
          if (!popBoolean(a)) return faultAt(i, notBoolean(ins.op));
          stack.push(Value::Boolean(!a));
          break;
        }
        case PreparedOp::OP_JUMP:
          if (repeats(i, ins.target)) return faultAt(i, tooManySteps());
          i = ins.target;
          continue;
        case PreparedOp::OP_JUMP_IF_FALSE: {
          bool cond;
          if (!popBoolean(cond)) return faultAt(i, notBoolean(ins.op));
          if (cond) break;
          if (repeats(i, ins.target)) return faultAt(i, tooManySteps());
          i = ins.target;
          continue;
        }
        case PreparedOp::JumpIfFalseThenFault: {
          bool cond;
          if (!popBoolean(cond)) return faultAt(i, notBoolean(PreparedOp::OP_JUMP_IF_FALSE));
          if (cond) break;
          return faultAt(i, panic(pc.fault(ins.fault)));
        }
        case PreparedOp::OP_ACCEPT:
          AcceptFlag = true;
          break;
        case PreparedOp::OP_DROP:
          DropFlag = true;
          break;
        case PreparedOp::OP_CALL_BUILTIN:
          switch (ins.builtin) {
            case Builtin::NewList: {
              auto list = stdlib::NewList();
              stack.push(Value::ListRef(list));
              created_.push_back(std::move(list));
              break;
            }
            case Builtin::Append:
            case Builtin::Remove: {
              Value value = stack.pop();
              const Value collection = stack.pop();
              if (collection.isList()) {
                if (ins.builtin == Builtin::Append) {
                  if (++budget_->appends > RunBudget::kMaxAppends) {
                    return faultAt(i,
                                   panic(ins.builtin, "a run may add at most " +
                                                          std::to_string(RunBudget::kMaxAppends) +
                                                          " values to Lists"));
                  }
                  collection.list()->Append(std::move(value));
                } else {
                  collection.list()->Remove(value);
                }
              }
              break;
            }
            case Builtin::In: {
              const Value set = stack.pop();
              const Value x = stack.pop();
              std::string fault;
              const auto held = Membership(x, set, fault);
              if (!held) return faultAt(i, panic(ins.builtin, fault));
              stack.push(Value::Boolean(*held));
              break;
            }
            case Builtin::Add: {
              const Value b = stack.pop();
              const Value a = stack.pop();
              // Charged before the text is made, so a doubling loop stops
              // before it costs time or memory.
              if (a.isText() && b.isText()) {
                budget_->textBytes += static_cast<std::int64_t>(a.text().size() + b.text().size());
                if (budget_->textBytes > RunBudget::kMaxTextBytes) {
                  return faultAt(i,
                                 panic(ins.builtin, "a run may build at most " +
                                                        std::to_string(RunBudget::kMaxTextBytes) +
                                                        " bytes of text"));
                }
              }
              std::string fault;
              auto sum = Add(a, b, fault);
              if (!sum) return faultAt(i, panic(ins.builtin, fault));
              stack.push(std::move(*sum));
              break;
            }
          }
          break;
        case PreparedOp::Nop:
          break;
        case PreparedOp::OP_RETURN:
        case PreparedOp::OP_HALT:
          return std::nullopt;
        case PreparedOp::Fault:
          return faultAt(i, panic(pc.fault(ins.fault)));
        case PreparedOp::PopThenFault:
          stack.pop();
          return faultAt(i, panic(pc.fault(ins.fault)));
      }
      ++i;
    }
  } catch (const BudgetExceeded& e) {
    return faultAt(i, panic(e.what));
  } catch (const std::bad_alloc&) {
    return faultAt(i, panic("out of memory"));
  }
  return std::nullopt;
}

}  // namespace qel::runtime
