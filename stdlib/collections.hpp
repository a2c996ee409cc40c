// The List, the one collection scripts can make and change.
//
// Thread-safe: Append and Remove hold the List's own lock for their whole
// work, so Lists shared through globals can be changed from many connections
// at once. Different Lists never wait for each other.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "stdlib/object.hpp"
#include "stdlib/value.hpp"

namespace qel::stdlib {

class List final : public Object {
 public:
  // Adds `value` after the last item.
  void Append(Value value);
  // Removes the first item equal to `value`, if any; the others keep their order.
  void Remove(const Value& value);

  // A copy of the items, taken under the lock.
  std::vector<Value> Snapshot() const;
  std::size_t Size() const;

  // Calls f(item) for every item under the lock; f must not touch this List.
  template <class F>
  void ForEachItem(F&& f) const {
    std::lock_guard lock(mu_);
    for (const Value& v : Items) f(v);
  }
  // Drops every item (used to break reference cycles of unreachable Lists).
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Value> Items;
};

// A new, empty List.
Ref<List> NewList();

}  // namespace qel::stdlib
