// The VM's operand stack: a few values inline, growing on the heap beyond
// that, up to RunBudget::kMaxStackValues (runtime/budget.hpp). Belongs to one
// thread.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "stdlib/value.hpp"

namespace qel::runtime {

class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack();

  // Throws BudgetExceeded when the stack would grow past its budget.
  void push(stdlib::Value v) {
    if (size_ == capacity_) grow();
    new (&data_[size_]) stdlib::Value(std::move(v));
    ++size_;
  }
  // The top value, removed; nil on an empty stack.
  stdlib::Value pop() {
    if (size_ == 0) return stdlib::Value();
    --size_;
    stdlib::Value v(std::move(data_[size_]));
    data_[size_].~Value();
    return v;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bottom first.
  const stdlib::Value& operator[](std::size_t i) const { return data_[i]; }
  const stdlib::Value* begin() const { return data_; }
  const stdlib::Value* end() const { return data_ + size_; }
  // Drops every value, keeping the storage.
  void clear();

 private:
  void grow();
  static constexpr std::size_t kInline = 16;
  alignas(stdlib::Value) unsigned char inline_[kInline * sizeof(stdlib::Value)];
  stdlib::Value* data_ = reinterpret_cast<stdlib::Value*>(inline_);
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

}  // namespace qel::runtime
