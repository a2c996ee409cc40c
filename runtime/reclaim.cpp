/*
 * Tallies the references the given Lists hold to each other; a List whose count exceeds its tally
 * is held from outside, and survival spreads from it. The unmarked rest are emptied. For globals
 * nothing is tallied: the reachable Lists are gathered first, then emptied.
 */
#include "runtime/reclaim.hpp"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace qel::runtime {

using stdlib::Value;

void ReclaimRunLists(std::vector<stdlib::Ref<stdlib::List>>& created) {
  std::unordered_map<const void*, std::size_t> index;  // List -> position in created
  for (std::size_t i = 0; i < created.size(); ++i) index.emplace(created[i].get(), i);
  std::vector<std::uint32_t> internal(created.size(), 0);
  for (const auto& list : created) {
    list->ForEachItem([&](const Value& item) {
      if (!item.isList()) return;
      auto it = index.find(item.object());
      // Counted per occurrence: a List held twice by another adds 2 here, as to its count.
      if (it != index.end()) ++internal[it->second];
    });
  }
  // Reachable from outside: referred to by more than these Lists and our own
  // reference. Whatever those reach stays too.
  std::vector<bool> alive(created.size(), false);
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < created.size(); ++i) {
    // Two Lists holding only each other have count 2 and internal 1: 2 > 2 fails, so neither is
    // kept.
    if (created[i]->refCount() > internal[i] + 1) {
      alive[i] = true;
      work.push_back(i);
    }
  }
  while (!work.empty()) {
    const std::size_t i = work.back();
    work.pop_back();
    created[i]->ForEachItem([&](const Value& item) {
      if (!item.isList()) return;
      auto it = index.find(item.object());
      if (it != index.end() && !alive[it->second]) {
        alive[it->second] = true;
        work.push_back(it->second);
      }
    });
  }
  for (std::size_t i = 0; i < created.size(); ++i) {
    // created still holds its reference, so clearing one List destroys no other in this loop.
    if (!alive[i]) created[i]->Clear();
  }
  created.clear();
}

void ReleaseGlobals(const GlobalsMap& globals) {
  std::vector<stdlib::Ref<stdlib::List>> found;  // every List reachable, each once
  std::unordered_set<const void*> seen;
  auto visit = [&](const Value& v) {
    if (v.isList() && seen.insert(v.object()).second) found.emplace_back(v.list());
  };
  for (const auto& [name, value] : globals) visit(value);
  // visit appends to found meanwhile: the size is reread, and an index survives reallocation.
  for (std::size_t i = 0; i < found.size(); ++i) found[i]->ForEachItem(visit);
  for (const auto& list : found) list->Clear();
}

}  // namespace qel::runtime
