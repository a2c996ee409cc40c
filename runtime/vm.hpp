// The virtual machine: runs one prepared chunk on a stack of values, reading
// variables from its locals and the shared globals, recording accept and drop.
//
// A chunk is prepared once per listener, when it is registered
// (runtime/prepared.hpp); a VM made from a bare chunk prepares it itself. This
// file holds the VM's state (the stack, the locals by slot, the borrowed
// connection record, the flags); the interpreter loop that runs on it is
// runtime/interpreter.cpp. A VM belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode/chunk.hpp"
#include "runtime/budget.hpp"
#include "runtime/conn.hpp"
#include "runtime/globals.hpp"
#include "runtime/prepared.hpp"
#include "runtime/reclaim.hpp"  // ReleaseGlobals, for whoever drops a set of globals
#include "runtime/value_stack.hpp"
#include "stdlib/collections.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

using stdlib::Value;

// A fault ends a run with an error whose text is "VM Panic: <description>".
struct VMError {
  std::string Message;
  // The index in the chunk of the instruction that faulted (the prepared
  // form keeps the chunk's indices), or -1 when the run faulted before any.
  std::int64_t Instruction = -1;
  const std::string& Error() const { return Message; }
};

class VM {
 public:
  // An empty stack, no locals, empty globals, both flags false. A null chunk
  // makes the run fault at once.
  explicit VM(std::shared_ptr<const bytecode::Chunk> chunk);
  // Runs an already prepared chunk, which must outlive the VM.
  explicit VM(const PreparedChunk* prepared);
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;
  // Lists made by the run that only other such Lists still refer to (cycles
  // included) are reclaimed here.
  ~VM();

  // Runs the chunk from its first instruction; nullopt when it ends normally.
  // Never throws and never ends the process.
  std::optional<VMError> Run();

  void push(Value v) { Stack.push(std::move(v)); }
  Value pop() { return Stack.pop(); }

  // Makes this VM as a new one over `prepared` would be (empty stack and
  // locals, flags false, Lists of the last run reclaimed), keeping the
  // storage already allocated. Lets one thread run many chunks cheaply.
  void Reset(const PreparedChunk* prepared);

  // Uses `globals` (not copied; it must outlive the VM) in place of its own.
  void UseGlobals(const GlobalsMap* globals) { Globals = globals; }
  // Charges runs to `budget` (shared by the runs for one connection; it must
  // outlive them) instead of the VM's own, which Reset renews.
  void UseBudget(RunBudget* budget) { budget_ = budget; }
  // Sets a local before the run. A name the code never mentions is not kept,
  // since nothing could read it.
  void SetLocal(std::string_view name, Value v);
  // Sets the local "conn" to a reference to `conn`, as SetLocal("conn",
  // reference) would, but without counting: `conn` must outlive the VM.
  void BorrowConn(const Conn* conn);
  // A local after the run, or nullopt when unset.
  std::optional<Value> Local(std::string_view name) const;

  ValueStack Stack;
  const GlobalsMap* Globals;
  bool AcceptFlag = false;
  bool DropFlag = false;

 private:
  std::optional<VMError> runLoop();
  void initLocals();
  void destroyLocals();
  void clearLocals();
  void reclaimLists();

  // Whether the local in `slot` is the borrowed record.
  bool isBorrowedConn(std::size_t slot) const {
    return borrowedConn_ && static_cast<std::int32_t>(slot) == prepared_->connSlot;
  }
  // The local in `slot` as a value, or null when unset. The borrowed conn has
  // no stored value: `scratch` receives a counted reference to it then.
  const Value* localAt(std::size_t slot, Value& scratch) const {
    if (!present_[slot]) return nullptr;
    if (isBorrowedConn(slot)) {
      scratch = Value::ConnRef(borrowedConn_);
      return &scratch;
    }
    return &locals_[slot];
  }
  // Stores `v` in the local `slot`, which then no longer borrows.
  void storeLocal(std::size_t slot, Value v) {
    if (static_cast<std::int32_t>(slot) == prepared_->connSlot) borrowedConn_ = nullptr;
    locals_[slot] = std::move(v);
    present_[slot] = true;
  }
  // The connection record that a present local in `slot` refers to, or null.
  const Conn* connAt(std::size_t slot) const {
    if (isBorrowedConn(slot)) return borrowedConn_;
    const Value& v = locals_[slot];
    return v.isConn() ? static_cast<const Conn*>(v.conn()) : nullptr;
  }

  std::shared_ptr<const PreparedChunk> owned_;
  const PreparedChunk* prepared_;
  // Locals by slot of the prepared chunk's names; a slot holds a value only
  // when present. Small chunks need no allocation. Only the chunk's own
  // number of slots is ever constructed.
  static constexpr std::size_t kInlineLocals = 8;
  std::size_t slots_ = 0;
  std::size_t heapSlots_ = 0;  // capacity of the heap storage
  alignas(Value) unsigned char inlineLocals_[kInlineLocals * sizeof(Value)];
  bool inlinePresent_[kInlineLocals];
  std::unique_ptr<unsigned char[]> heapLocals_;
  std::unique_ptr<bool[]> heapPresent_;
  Value* locals_ = reinterpret_cast<Value*>(inlineLocals_);
  bool* present_ = inlinePresent_;
  const Conn* borrowedConn_ = nullptr;  // the value of the "conn" slot while set by BorrowConn
  std::vector<stdlib::Ref<stdlib::List>> created_;  // Lists made by this run
  RunBudget ownBudget_;
  RunBudget* budget_ = &ownBudget_;
};

}  // namespace qel::runtime
