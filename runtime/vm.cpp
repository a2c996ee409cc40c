// The virtual machine: chunk preparation and the interpreter loop.
#include "runtime/vm.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "runtime/conn.hpp"
#include "runtime/numeric.hpp"

namespace qel::runtime {

using bytecode::Op;
using stdlib::Kind;
using stdlib::kindName;

namespace {

// Prepared operations. Each covers one instruction of the chunk, except the
// fused ones, which cover a run of instructions that no jump lands inside.
enum class P : std::uint8_t {
  LoadConst,  // k: the constant
  LoadVar,    // a: name slot
  StoreVar,   // a: name slot
  GetMember,  // a: member index, -1 for a name not in the table
  Eq,
  Neq,
  Gt,
  Lt,
  Gte,
  Lte,
  And,
  Or,
  Not,
  Jump,            // a: target, at most the code size
  JumpIfFalse,     // a: target, at most the code size
  JumpIfFalseBad,  // a: fault; the operand is raised only when the jump is taken
  Accept,
  Drop,
  NewList,
  Append,
  Remove,
  Add,
  Nop,  // unknown builtins and opcodes
  Return,
  Halt,
  Fault,     // a: fault, raised at once
  PopFault,  // pops one value, then raises fault a
  // Fused: LOAD_VAR slot a; GET_MEMBER member b.
  LoadMember,
  // Fused: LOAD_VAR slot a; GET_MEMBER member b; LOAD_CONST k; OP_EQ (c == 0)
  // or OP_NEQ (c == 1); OP_JUMP_IF_FALSE target t. Leaves the stack as it was.
  MemberTestJump,
};

// 16 bytes, so a listener's code spans few cache lines.
struct PIns {
  P op;
  std::uint8_t c = 0;
  std::int16_t b = 0;
  std::int32_t a = 0;
  std::int32_t t = 0;
  std::int32_t k = 0;  // index into the prepared chunk's constants
};
static_assert(sizeof(PIns) == 16);

}  // namespace

// One allocation holds a small header, the constants and the code, so running
// a listener touches a couple of neighbouring cache lines and a policy of many
// listeners stays compact. What only faults and lookups by name read lives
// apart.
class PreparedChunk {
 public:
  struct Cold {
    std::shared_ptr<const bytecode::Chunk> chunk;
    std::vector<std::string> names;  // variable names by slot
    std::vector<std::string> faults;
  };

  std::int32_t size = 0;       // instructions
  std::int32_t slots = 0;      // variable names
  std::int32_t connSlot = -1;  // the slot of "conn", if the code names it
  std::int32_t constCount = 0;
  const PIns* code = nullptr;
  const Value* consts = nullptr;
  Cold* cold = nullptr;

  const std::string& name(std::size_t slot) const { return cold->names[slot]; }
  const std::string& fault(std::int32_t i) const {
    return cold->faults[static_cast<std::size_t>(i)];
  }
  int slotOf(std::string_view name) const {
    for (std::size_t i = 0; i < cold->names.size(); ++i) {
      if (cold->names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }

  static std::shared_ptr<const PreparedChunk> Build(std::shared_ptr<const bytecode::Chunk> chunk,
                                                    const std::vector<PIns>& code,
                                                    std::vector<std::string> names,
                                                    std::vector<std::string> faults) {
    const auto& constants = chunk->Constants;
    const std::size_t constBytes = constants.size() * sizeof(Value);
    void* mem = ::operator new(sizeof(PreparedChunk) + constBytes + code.size() * sizeof(PIns));
    auto* p = new (mem) PreparedChunk();
    auto* constAt = reinterpret_cast<Value*>(p + 1);
    for (std::size_t i = 0; i < constants.size(); ++i) new (&constAt[i]) Value(constants[i]);
    auto* codeAt = reinterpret_cast<PIns*>(reinterpret_cast<char*>(constAt) + constBytes);
    std::copy(code.begin(), code.end(), codeAt);
    p->size = static_cast<std::int32_t>(code.size());
    p->slots = static_cast<std::int32_t>(names.size());
    p->constCount = static_cast<std::int32_t>(constants.size());
    p->code = codeAt;
    p->consts = constAt;
    p->cold = new Cold{std::move(chunk), std::move(names), std::move(faults)};
    p->connSlot = p->slotOf("conn");
    return std::shared_ptr<const PreparedChunk>(p, [](const PreparedChunk* q) {
      for (std::int32_t i = 0; i < q->constCount; ++i) q->consts[i].~Value();
      delete q->cold;
      q->~PreparedChunk();
      ::operator delete(const_cast<PreparedChunk*>(q));
    });
  }
};
static_assert(sizeof(PreparedChunk) % alignof(Value) == 0);

namespace {

std::string operandFault(Op op, const char* expected, const Value& operand) {
  static const char* const kNames[] = {
#define QEL_OPCODE_TEXT(name) #name,
      QEL_OPCODES(QEL_OPCODE_TEXT)
#undef QEL_OPCODE_TEXT
  };
  return std::string(kNames[static_cast<int>(op)]) + " operand: expected " + expected + ", got " +
         std::string(kindName(operand.kind()));
}

class Preparer {
 public:
  explicit Preparer(std::shared_ptr<const bytecode::Chunk> chunk) : chunk_(std::move(chunk)) {}

  std::shared_ptr<const PreparedChunk> run() {
    const auto& code = chunk_->Code;
    const std::int64_t size = static_cast<std::int64_t>(code.size());
    // Where jumps may land: nothing is fused across such a place.
    std::vector<bool> target(code.size() + 1, false);
    for (const auto& ins : code) {
      if ((ins.Opcode == static_cast<std::int64_t>(Op::OP_JUMP) ||
           ins.Opcode == static_cast<std::int64_t>(Op::OP_JUMP_IF_FALSE)) &&
          ins.Operand.isInteger() && ins.Operand.integer() >= 0 && ins.Operand.integer() < size) {
        target[static_cast<std::size_t>(ins.Operand.integer())] = true;
      }
    }
    code_.reserve(code.size());
    for (std::size_t i = 0; i < code.size(); ++i) code_.push_back(single(code[i], size));
    fuse(target);
    endJumpsToReturn();
    return PreparedChunk::Build(std::move(chunk_), code_, std::move(names_), std::move(faults_));
  }

 private:
  std::int32_t fault(std::string message) {
    faults_.push_back(std::move(message));
    return static_cast<std::int32_t>(faults_.size()) - 1;
  }

  std::int32_t slot(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<std::int32_t>(i);
    }
    names_.emplace_back(name);
    return static_cast<std::int32_t>(names_.size()) - 1;
  }

  // A jump target: beyond the end means "end the run", so clamp it there.
  std::int32_t clampTarget(std::int64_t t, std::int64_t size) {
    return static_cast<std::int32_t>(std::min(t, size));
  }

  PIns single(const bytecode::Instruction& ins, std::int64_t size) {
    const Value& operand = ins.Operand;
    if (ins.Opcode < 0 || ins.Opcode >= bytecode::kOpcodeCount) return {P::Nop};
    const Op op = static_cast<Op>(ins.Opcode);
    switch (op) {
      case Op::OP_LOAD_CONST: {
        if (!operand.isInteger())
          return {P::Fault, 0, 0, fault(operandFault(op, "integer", operand))};
        const std::int64_t i = operand.integer();
        const auto n = static_cast<std::int64_t>(chunk_->Constants.size());
        if (i < 0 || i >= n) {
          return {P::Fault, 0, 0,
                  fault("constant index " + std::to_string(i) + " out of range (" +
                        std::to_string(n) + " constants)")};
        }
        PIns p{P::LoadConst};
        p.k = static_cast<std::int32_t>(i);
        return p;
      }
      case Op::OP_LOAD_VAR:
      case Op::OP_STORE_VAR:
        if (!operand.isText()) return {P::Fault, 0, 0, fault(operandFault(op, "text", operand))};
        return {op == Op::OP_LOAD_VAR ? P::LoadVar : P::StoreVar, 0, 0, slot(operand.text())};
      case Op::OP_GET_MEMBER:
        if (!operand.isText()) return {P::PopFault, 0, 0, fault(operandFault(op, "text", operand))};
        return {P::GetMember, 0, 0, MemberIndex(operand.text())};
      case Op::OP_EQ:
        return {P::Eq};
      case Op::OP_NEQ:
        return {P::Neq};
      case Op::OP_GT:
        return {P::Gt};
      case Op::OP_LT:
        return {P::Lt};
      case Op::OP_GTE:
        return {P::Gte};
      case Op::OP_LTE:
        return {P::Lte};
      case Op::OP_AND:
        return {P::And};
      case Op::OP_OR:
        return {P::Or};
      case Op::OP_NOT:
        return {P::Not};
      case Op::OP_JUMP:
      case Op::OP_JUMP_IF_FALSE: {
        const bool conditional = op == Op::OP_JUMP_IF_FALSE;
        std::string problem;
        if (!operand.isInteger()) {
          problem = operandFault(op, "integer", operand);
        } else if (operand.integer() < 0) {
          problem = "jump target " + std::to_string(operand.integer()) + " out of range";
        }
        if (!problem.empty())
          return {conditional ? P::JumpIfFalseBad : P::Fault, 0, 0, fault(problem)};
        return {conditional ? P::JumpIfFalse : P::Jump, 0, 0, clampTarget(operand.integer(), size)};
      }
      case Op::OP_ACCEPT:
        return {P::Accept};
      case Op::OP_DROP:
        return {P::Drop};
      case Op::OP_CALL_BUILTIN: {
        if (!operand.isText()) return {P::Fault, 0, 0, fault(operandFault(op, "text", operand))};
        const std::string_view name = operand.text();
        if (name == "new_List") return {P::NewList};
        if (name == "append") return {P::Append};
        if (name == "remove") return {P::Remove};
        if (name == "add") return {P::Add};
        return {P::Nop};
      }
      case Op::OP_RETURN:
        return {P::Return};
      case Op::OP_HALT:
        return {P::Halt};
    }
    return {P::Nop};
  }

  // A jump that lands on a return (or halt) ends the run there: point it
  // past the end instead, which ends the run the same way one step sooner.
  void endJumpsToReturn() {
    const auto end = static_cast<std::int32_t>(code_.size());
    auto ends = [&](std::int32_t t) {
      return t < end && (code_[t].op == P::Return || code_[t].op == P::Halt);
    };
    for (PIns& p : code_) {
      if ((p.op == P::Jump || p.op == P::JumpIfFalse) && ends(p.a)) p.a = end;
      if (p.op == P::MemberTestJump && ends(p.t)) p.t = end;
    }
  }

  // Replaces common runs of instructions by one operation that behaves the
  // same. The covered instructions stay in place but are jumped over.
  void fuse(const std::vector<bool>& target) {
    auto& code = code_;
    auto inside = [&](std::size_t i, std::size_t width) {
      if (i + width > code.size()) return true;
      for (std::size_t j = i + 1; j < i + width; ++j) {
        if (target[j]) return true;
      }
      return false;
    };
    for (std::size_t i = 0; i + 1 < code.size(); ++i) {
      if (code[i].op != P::LoadVar || code[i + 1].op != P::GetMember) continue;
      if (!inside(i, 5) && code[i + 2].op == P::LoadConst &&
          (code[i + 3].op == P::Eq || code[i + 3].op == P::Neq) &&
          code[i + 4].op == P::JumpIfFalse) {
        PIns f{P::MemberTestJump};
        f.a = code[i].a;
        f.b = static_cast<std::int16_t>(code[i + 1].a);
        f.k = code[i + 2].k;
        f.c = code[i + 3].op == P::Neq;
        f.t = code[i + 4].a;
        code[i] = f;
        i += 4;
      } else if (!inside(i, 2)) {
        PIns f{P::LoadMember};
        f.a = code[i].a;
        f.b = static_cast<std::int16_t>(code[i + 1].a);
        code[i] = f;
        i += 1;
      }
    }
  }

  std::shared_ptr<const bytecode::Chunk> chunk_;
  std::vector<PIns> code_;
  std::vector<std::string> names_;
  std::vector<std::string> faults_;
};

}  // namespace

std::shared_ptr<const PreparedChunk> Prepare(std::shared_ptr<const bytecode::Chunk> chunk) {
  if (!chunk) return nullptr;
  return Preparer(std::move(chunk)).run();
}

// ---------------------------------------------------------------------------

ValueStack::~ValueStack() {
  clear();
  if (data_ != reinterpret_cast<Value*>(inline_)) ::operator delete(data_);
}

void ValueStack::clear() {
  while (size_ > 0) data_[--size_].~Value();
}

void ValueStack::grow() {
  const std::size_t capacity = capacity_ * 2;
  auto* bigger = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
  for (std::size_t i = 0; i < size_; ++i) {
    new (&bigger[i]) Value(std::move(data_[i]));
    data_[i].~Value();
  }
  if (data_ != reinterpret_cast<Value*>(inline_)) ::operator delete(data_);
  data_ = bigger;
  capacity_ = capacity;
}

// ---------------------------------------------------------------------------

namespace {
// What a new VM's Globals is until UseGlobals: empty, and never written.
const GlobalsMap kNoGlobals;
}  // namespace

VM::VM(std::shared_ptr<const bytecode::Chunk> chunk) : VM(nullptr) {
  owned_ = Prepare(std::move(chunk));
  prepared_ = owned_.get();
  initLocals();
}

VM::VM(const PreparedChunk* prepared) : Globals(&kNoGlobals), prepared_(prepared) { initLocals(); }

void VM::initLocals() {
  slots_ = prepared_ ? static_cast<std::size_t>(prepared_->slots) : 0;
  if (slots_ > kInlineLocals) {
    if (slots_ > heapSlots_) {
      heapLocals_ = std::make_unique_for_overwrite<unsigned char[]>(slots_ * sizeof(Value));
      heapPresent_ = std::make_unique<bool[]>(slots_);
      heapSlots_ = slots_;
    }
    locals_ = reinterpret_cast<Value*>(heapLocals_.get());
    present_ = heapPresent_.get();
  } else {
    locals_ = reinterpret_cast<Value*>(inlineLocals_);
    present_ = inlinePresent_;
  }
  for (std::size_t i = 0; i < slots_; ++i) {
    new (&locals_[i]) Value();
    present_[i] = false;
  }
}

void VM::destroyLocals() {
  for (std::size_t i = 0; i < slots_; ++i) locals_[i].~Value();
  slots_ = 0;
}

VM::~VM() {
  if (!created_.empty()) collectCycles();
  destroyLocals();
}

void VM::Reset(const PreparedChunk* prepared) {
  if (!created_.empty()) collectCycles();
  Stack.clear();
  destroyLocals();
  owned_.reset();
  prepared_ = prepared;
  initLocals();
  borrowedConn_ = nullptr;
  AcceptFlag = DropFlag = false;
}

void VM::clearLocals() {
  for (std::size_t i = 0; i < slots_; ++i) {
    locals_[i] = Value();
    present_[i] = false;
  }
  borrowedConn_ = nullptr;
}

void VM::SetLocal(std::string_view name, Value v) {
  if (!prepared_) return;
  const int s = prepared_->slotOf(name);
  if (s < 0) return;
  if (s == prepared_->connSlot) borrowedConn_ = nullptr;
  locals_[s] = std::move(v);
  present_[s] = true;
}

void VM::BorrowConn(const Conn* conn) {
  if (!prepared_ || prepared_->connSlot < 0) return;
  borrowedConn_ = conn;
  present_[prepared_->connSlot] = true;
}

const Value* VM::localAt(std::size_t slot, Value& scratch) const {
  if (!present_[slot]) return nullptr;
  if (borrowedConn_ && static_cast<int>(slot) == prepared_->connSlot) {
    scratch = Value::ConnRef(borrowedConn_);
    return &scratch;
  }
  return &locals_[slot];
}

const Conn* VM::connAt(std::size_t slot) const {
  if (borrowedConn_ && static_cast<int>(slot) == prepared_->connSlot) return borrowedConn_;
  const Value& v = locals_[slot];
  return v.isConn() ? static_cast<const Conn*>(v.conn()) : nullptr;
}

std::optional<Value> VM::Local(std::string_view name) const {
  if (!prepared_) return std::nullopt;
  const int s = prepared_->slotOf(name);
  if (s < 0) return std::nullopt;
  Value scratch;
  const Value* v = localAt(static_cast<std::size_t>(s), scratch);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

// Lists made by this run whose every reference comes from other such Lists
// are unreachable once the run's stack and locals are gone, even when they
// refer to each other or to themselves: empty them so counting frees them.
void VM::collectCycles() {
  Stack.clear();
  clearLocals();
  std::unordered_map<const void*, std::size_t> index;  // List -> position in created_
  for (std::size_t i = 0; i < created_.size(); ++i) index.emplace(created_[i].get(), i);
  std::vector<std::uint32_t> internal(created_.size(), 0);
  for (const auto& list : created_) {
    list->ForEachItem([&](const Value& item) {
      if (!item.isList()) return;
      auto it = index.find(item.object());
      if (it != index.end()) ++internal[it->second];
    });
  }
  // Reachable from outside: referred to by more than these Lists and our own
  // reference. Whatever those reach stays too.
  std::vector<bool> alive(created_.size(), false);
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < created_.size(); ++i) {
    if (created_[i]->refCount() > internal[i] + 1) {
      alive[i] = true;
      work.push_back(i);
    }
  }
  while (!work.empty()) {
    const std::size_t i = work.back();
    work.pop_back();
    created_[i]->ForEachItem([&](const Value& item) {
      if (!item.isList()) return;
      auto it = index.find(item.object());
      if (it != index.end() && !alive[it->second]) {
        alive[it->second] = true;
        work.push_back(it->second);
      }
    });
  }
  for (std::size_t i = 0; i < created_.size(); ++i) {
    if (!alive[i]) created_[i]->Clear();
  }
  created_.clear();
}

// ---------------------------------------------------------------------------

namespace {

// Orders a and b for the comparison operators, or gives the fault.
std::optional<int> order(const Value& a, const Value& b, std::string& fault, const char* op) {
  if (a.isInteger() && b.isInteger()) {
    return a.integer() < b.integer() ? -1 : (a.integer() > b.integer() ? 1 : 0);
  }
  char abuf[24], bbuf[24];
  std::optional<Decimal> da, db;
  if (a.isInteger()) da = DecimalOf(a.integer(), abuf);
  if (b.isInteger()) db = DecimalOf(b.integer(), bbuf);
  if (a.isText()) da = ParseDecimal(a.text());
  if (b.isText()) db = ParseDecimal(b.text());
  if (da && db) return CompareDecimal(*da, *db);
  if (a.isText() && b.isText()) {
    const int c = a.text().compare(b.text());  // bytewise: char_traits<char> compares as unsigned
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  fault = std::string(op) + ": cannot compare " + std::string(kindName(a.kind())) + " with " +
          std::string(kindName(b.kind()));
  if (a.isText() || b.isText()) fault += " that is not a number";
  return std::nullopt;
}

std::optional<Value> add(const Value& a, const Value& b, std::string& fault) {
  if (a.isInteger() && b.isInteger()) {
    std::int64_t sum;
    if (__builtin_add_overflow(a.integer(), b.integer(), &sum)) {
      fault = "add: integer overflow";
      return std::nullopt;
    }
    return Value::Integer(sum);
  }
  if (a.isText() && b.isText()) {
    const auto da = ParseDecimal(a.text()), db = ParseDecimal(b.text());
    if (da && db) return Value::Text(AddDecimal(*da, *db));
    std::string joined(a.text());
    joined += b.text();
    return Value::Text(joined);
  }
  if ((a.isInteger() && b.isText()) || (a.isText() && b.isInteger())) {
    const Value& text = a.isText() ? a : b;
    const std::int64_t i = a.isInteger() ? a.integer() : b.integer();
    const auto d = ParseDecimal(text.text());
    if (!d) {
      fault = "add: cannot add integer and text that is not a number";
      return std::nullopt;
    }
    const auto whole = IntegerOf(*d);
    std::int64_t sum;
    if (!whole) {
      fault = d->frac.empty() ? "add: integer overflow" : "add: cannot add integer and fraction";
      return std::nullopt;
    }
    if (__builtin_add_overflow(i, *whole, &sum)) {
      fault = "add: integer overflow";
      return std::nullopt;
    }
    return Value::Integer(sum);
  }
  fault = "add: cannot add " + std::string(kindName(a.kind())) + " and " +
          std::string(kindName(b.kind()));
  return std::nullopt;
}

}  // namespace

class Interpreter {
 public:
  static std::optional<VMError> run(VM& vm) {
    if (!vm.prepared_) return panic("no chunk to run");
    const PreparedChunk& pc = *vm.prepared_;
    const PIns* code = pc.code;
    const std::int64_t size = pc.size;
    ValueStack& stack = vm.Stack;
    Kind found = Kind::Nil;  // what a failed popBoolean popped

    // A variable: the local when set (even to nil), else the global, else nil.
    auto lookup = [&](std::int64_t slot) -> Value {
      Value scratch;
      if (const Value* v = vm.localAt(static_cast<std::size_t>(slot), scratch)) return *v;
      auto it = vm.Globals->find(std::string_view(pc.name(static_cast<std::size_t>(slot))));
      return it == vm.Globals->end() ? Value() : it->second;
    };
    // A member of the variable in `slot`, read in place; null for nil.
    auto member = [&](std::int64_t slot, std::int32_t index) -> const Value* {
      if (index < 0) return nullptr;
      const auto s = static_cast<std::size_t>(slot);
      const Conn* conn = nullptr;
      if (vm.present_[s]) {
        conn = vm.connAt(s);
      } else {
        auto it = vm.Globals->find(std::string_view(pc.name(s)));
        if (it != vm.Globals->end() && it->second.isConn()) {
          conn = static_cast<const Conn*>(it->second.conn());
        }
      }
      return conn ? &conn->Member(index) : nullptr;
    };
    auto popBoolean = [&](bool& out) -> bool {
      const Value v = stack.pop();
      found = v.kind();
      out = v.isBoolean() && v.boolean();
      return v.isBoolean();
    };
    auto notBoolean = [&](const char* op) {
      return panic(std::string(op) + ": expected boolean, got " + std::string(kindName(found)));
    };

    static const Value kNil;
    std::int64_t i = 0;
    while (i < size) {
      const PIns& ins = code[i];
      switch (ins.op) {
        case P::LoadConst:
          stack.push(pc.consts[ins.k]);
          break;
        case P::LoadVar:
          stack.push(lookup(ins.a));
          break;
        case P::StoreVar:
          if (ins.a == pc.connSlot) vm.borrowedConn_ = nullptr;
          vm.locals_[ins.a] = stack.pop();
          vm.present_[ins.a] = true;
          break;
        case P::GetMember: {
          const Value obj = stack.pop();
          if (obj.isConn() && ins.a >= 0) {
            stack.push(static_cast<const Conn*>(obj.conn())->Member(static_cast<int>(ins.a)));
          } else {
            stack.push(Value());
          }
          break;
        }
        case P::LoadMember: {
          const Value* v = member(ins.a, ins.b);
          stack.push(v ? *v : Value());
          i += 1;  // covers two instructions
          break;
        }
        case P::MemberTestJump: {
          const Value* v = member(ins.a, ins.b);
          const bool equal = (v ? *v : kNil) == pc.consts[ins.k];
          if (equal == (ins.c == 1)) {
            i = ins.t;  // condition false: take the jump
            continue;
          }
          i += 4;  // covers five instructions
          break;
        }
        case P::Eq:
        case P::Neq: {
          const Value b = stack.pop();
          const Value a = stack.pop();
          stack.push(Value::Boolean((a == b) == (ins.op == P::Eq)));
          break;
        }
        case P::Gt:
        case P::Lt:
        case P::Gte:
        case P::Lte: {
          static const char* const kNames[] = {"OP_GT", "OP_LT", "OP_GTE", "OP_LTE"};
          const int which = static_cast<int>(ins.op) - static_cast<int>(P::Gt);
          const Value b = stack.pop();
          const Value a = stack.pop();
          std::string fault;
          const auto c = order(a, b, fault, kNames[which]);
          if (!c) return panic(fault);
          const bool r = which == 0 ? *c > 0 : which == 1 ? *c < 0 : which == 2 ? *c >= 0 : *c <= 0;
          stack.push(Value::Boolean(r));
          break;
        }
        case P::And:
        case P::Or: {
          const char* name = ins.op == P::And ? "OP_AND" : "OP_OR";
          bool b, a;
          if (!popBoolean(b) || !popBoolean(a)) return notBoolean(name);
          stack.push(Value::Boolean(ins.op == P::And ? (a && b) : (a || b)));
          break;
        }
        case P::Not: {
          bool a;
          if (!popBoolean(a)) return notBoolean("OP_NOT");
          stack.push(Value::Boolean(!a));
          break;
        }
        case P::Jump:
          i = ins.a;
          continue;
        case P::JumpIfFalse:
        case P::JumpIfFalseBad: {
          bool cond;
          if (!popBoolean(cond)) return notBoolean("OP_JUMP_IF_FALSE");
          if (cond) break;
          if (ins.op == P::JumpIfFalseBad) return panic(pc.fault(ins.a));
          i = ins.a;
          continue;
        }
        case P::Accept:
          vm.AcceptFlag = true;
          break;
        case P::Drop:
          vm.DropFlag = true;
          break;
        case P::NewList: {
          auto list = stdlib::NewList();
          stack.push(Value::ListRef(list));
          vm.created_.push_back(std::move(list));
          break;
        }
        case P::Append:
        case P::Remove: {
          Value value = stack.pop();
          const Value collection = stack.pop();
          if (collection.isList()) {
            if (ins.op == P::Append) {
              collection.list()->Append(std::move(value));
            } else {
              collection.list()->Remove(value);
            }
          }
          break;
        }
        case P::Add: {
          const Value b = stack.pop();
          const Value a = stack.pop();
          std::string fault;
          auto sum = add(a, b, fault);
          if (!sum) return panic(fault);
          stack.push(std::move(*sum));
          break;
        }
        case P::Nop:
          break;
        case P::Return:
        case P::Halt:
          return std::nullopt;
        case P::Fault:
          return panic(pc.fault(ins.a));
        case P::PopFault:
          stack.pop();
          return panic(pc.fault(ins.a));
      }
      ++i;
    }
    return std::nullopt;
  }

 private:
  static VMError panic(const std::string& what) { return VMError{"VM Panic: " + what}; }
};

std::optional<VMError> VM::Run() { return Interpreter::run(*this); }

void ReleaseGlobals(const GlobalsMap& globals) {
  std::vector<stdlib::Ref<stdlib::List>> found;  // every List reachable, each once
  std::unordered_set<const void*> seen;
  auto visit = [&](const Value& v) {
    if (v.isList() && seen.insert(v.object()).second) found.emplace_back(v.list());
  };
  for (const auto& [name, value] : globals) visit(value);
  for (std::size_t i = 0; i < found.size(); ++i) found[i]->ForEachItem(visit);
  for (const auto& list : found) list->Clear();
}

}  // namespace qel::runtime
