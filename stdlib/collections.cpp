/*
 * Guards each List's items with its own mutex; values taken out are handed to a local declared
 * outside the locked scope.
 */
#include "stdlib/collections.hpp"

#include <algorithm>

namespace qel::stdlib {

void List::Append(Value value) {
  std::lock_guard lock(mu_);
  Items.push_back(std::move(value));
}

void List::Remove(const Value& value) {
  Value removed;  // released after the lock is dropped
  {
    std::lock_guard lock(mu_);
    auto it = std::find(Items.begin(), Items.end(), value);
    if (it == Items.end()) return;
    removed = std::move(*it);
    Items.erase(it);
  }
}

std::vector<Value> List::Snapshot() const {
  std::lock_guard lock(mu_);
  return Items;
}

std::size_t List::Size() const {
  std::lock_guard lock(mu_);
  return Items.size();
}

void List::Clear() {
  // The swap is constant-time, so other threads wait only for that and not for the items'
  // destruction.
  std::vector<Value> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(Items);
  }
}

Ref<List> NewList() { return MakeRef<List>(); }

}  // namespace qel::stdlib
