// A bump allocator for syntax-tree nodes. Everything in it is freed at once
// when the arena goes, so tearing down a tree never recurses, however deep or
// long it is. Objects with a destructor have it run then, in reverse order,
// unless the object says it holds no storage (a member `HoldsStorage()` that
// returns false): most literals do not, and remembering each would cost more
// than the literal itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::parser {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  template <class T, class... Args>
  T* make(Args&&... args) {
    void* p = allocate(sizeof(T), alignof(T));
    T* obj = new (p) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      if constexpr (requires { obj->HoldsStorage(); }) {
        if (!obj->HoldsStorage()) return obj;
      }
      cleanups_.push_back({obj, [](void* o) { static_cast<T*>(o)->~T(); }});
    }
    return obj;
  }

  // A copy of `items` that lives as long as the arena.
  template <class T>
  std::span<T* const> list(std::span<T* const> items) {
    if (items.empty()) return {};
    auto** p = static_cast<T**>(allocate(sizeof(T*) * items.size(), alignof(T*)));
    std::copy(items.begin(), items.end(), p);
    return {p, items.size()};
  }

 private:
  void* allocate(std::size_t size, std::size_t align) {
    const std::size_t skip = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (next_ && skip + size <= left_) {
      std::byte* p = next_ + skip;
      next_ += skip + size;
      left_ -= skip + size;
      return p;
    }
    return allocateInNewBlock(size, align);
  }
  void* allocateInNewBlock(std::size_t size, std::size_t align);

  struct Cleanup {
    void* object;
    void (*destroy)(void*);
  };
  struct FreeBlock {
    void operator()(std::byte* block) const;
  };
  std::vector<std::unique_ptr<std::byte[], FreeBlock>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t blockSize_ = 4096;
  std::vector<Cleanup> cleanups_;
};

}  // namespace qel::parser
