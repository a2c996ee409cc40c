// The VM's state: the locals by slot, the borrowed connection record, and
// what making, resetting and ending a VM do to them.
#include "runtime/vm.hpp"

namespace qel::runtime {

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
  slots_ = prepared_ ? static_cast<std::size_t>(prepared_->slotCount) : 0;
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
  if (!created_.empty()) reclaimLists();
  destroyLocals();
}

void VM::Reset(const PreparedChunk* prepared) {
  ownBudget_ = RunBudget{};
  budget_ = &ownBudget_;
  if (!created_.empty()) reclaimLists();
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

// The run's stack and locals go first: a List they alone held is unreachable.
void VM::reclaimLists() {
  Stack.clear();
  clearLocals();
  ReclaimRunLists(created_);
}

void VM::SetLocal(std::string_view name, Value v) {
  if (!prepared_) return;
  const int s = prepared_->slotOf(name);
  if (s < 0) return;
  storeLocal(static_cast<std::size_t>(s), std::move(v));
}

void VM::BorrowConn(const Conn* conn) {
  if (!prepared_ || prepared_->connSlot < 0) return;
  borrowedConn_ = conn;
  present_[prepared_->connSlot] = true;
}

std::optional<Value> VM::Local(std::string_view name) const {
  if (!prepared_) return std::nullopt;
  const int s = prepared_->slotOf(name);
  if (s < 0) return std::nullopt;
  Value scratch;
  const Value* v = localAt(static_cast<std::size_t>(s), scratch);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

}  // namespace qel::runtime
