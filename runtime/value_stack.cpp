/*
 * Empties, frees and doubles the operand stack's storage, which is the inline buffer until a push
 * finds it full.
 */
#include "runtime/value_stack.hpp"

#include <string>

#include "runtime/budget.hpp"

namespace qel::runtime {

using stdlib::Value;

ValueStack::~ValueStack() {
  clear();
  if (data_ != reinterpret_cast<Value*>(inline_)) ::operator delete(data_);
}

void ValueStack::clear() {
  while (size_ > 0) data_[--size_].~Value();
}

void ValueStack::grow() {
  const std::size_t capacity = capacity_ * 2;
  // Tested before anything is allocated or moved, so a throw leaves the stack intact; 16 full
  // slots ask for 32 here.
  if (capacity > static_cast<std::size_t>(RunBudget::kMaxStackValues)) {
    throw BudgetExceeded{"more than " + std::to_string(RunBudget::kMaxStackValues) +
                         " values on the stack"};
  }
  auto* bigger = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
  for (std::size_t i = 0; i < size_; ++i) {
    new (&bigger[i]) Value(std::move(data_[i]));
    // A moved-from value still needs its destructor, since the storage is freed raw.
    data_[i].~Value();
  }
  if (data_ != reinterpret_cast<Value*>(inline_)) ::operator delete(data_);
  data_ = bigger;
  capacity_ = capacity;
}

}  // namespace qel::runtime
