// The virtual machine: runs one chunk on a stack of values, reading variables
// from its locals and the shared globals, recording accept and drop.
//
// A chunk is first prepared (names resolved to slots, members and builtins to
// indices, operands checked, common instruction runs fused); the prepared form
// behaves exactly as the instructions it came from. Preparing happens once per
// listener, when it is registered; a VM made from a bare chunk prepares it
// itself. A VM belongs to one thread and is run once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytecode/chunk.hpp"
#include "stdlib/collections.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

using stdlib::Value;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Global variables: filled once at start-up, then only read (by any thread).
using GlobalsMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

class PreparedChunk;
class Conn;

// For globals about to be dropped: empties every List reachable from them, so
// that cycles among those Lists do not outlive them. Only for globals that no
// run can reach any more.
void ReleaseGlobals(const GlobalsMap& globals);

// Resolves a chunk once; the result may be shared by any number of threads.
std::shared_ptr<const PreparedChunk> Prepare(std::shared_ptr<const bytecode::Chunk> chunk);

// A fault ends a run with an error whose text is "VM Panic: <description>".
struct VMError {
  std::string Message;
  const std::string& Error() const { return Message; }
};

// The operand stack: a few values inline, growing on the heap beyond that.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack();

  void push(Value v) {
    if (size_ == capacity_) grow();
    new (&data_[size_]) Value(std::move(v));
    ++size_;
  }
  // The top value, removed; nil on an empty stack.
  Value pop() {
    if (size_ == 0) return Value();
    --size_;
    Value v(std::move(data_[size_]));
    data_[size_].~Value();
    return v;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bottom first.
  const Value& operator[](std::size_t i) const { return data_[i]; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  void clear();

 private:
  void grow();
  static constexpr std::size_t kInline = 16;
  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
  Value* data_ = reinterpret_cast<Value*>(inline_);
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

class VM {
 public:
  // NewVM: an empty stack, new empty globals and locals, both flags false.
  // A null chunk makes the run fault at once.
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
  // locals, flags false, Lists of the last run collected), keeping the
  // storage already allocated. Lets one thread run many chunks cheaply.
  void Reset(const PreparedChunk* prepared);

  // Uses `globals` (not copied; it must outlive the VM) in place of its own.
  void UseGlobals(const GlobalsMap* globals) { Globals = globals; }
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
  friend class Interpreter;
  void collectCycles();

  void initLocals();
  void destroyLocals();
  void clearLocals();
  // The local in `slot` as a value, or null when unset. The borrowed conn has
  // no stored value: `scratch` receives a counted reference to it then.
  const Value* localAt(std::size_t slot, Value& scratch) const;
  // The connection record the local in `slot` refers to, or null.
  const Conn* connAt(std::size_t slot) const;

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
};

}  // namespace qel::runtime
