// Shared script objects (Lists, connection records) and the reference that
// keeps them alive. Counting is atomic, so references may be copied and
// dropped on any thread; the object itself says what else is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qel::stdlib {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one destroys the object. Destruction never
  // recurses: objects released while another is being destroyed are queued
  // and destroyed one after another, so a long chain cannot exhaust the stack.
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }
  // The number of references; exact only while no other thread holds one.
  std::uint32_t refCount() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  virtual ~Object() = default;

 private:
  static void destroy(const Object* object) noexcept;
  mutable std::atomic<std::uint32_t> refs_{0};
  mutable const Object* nextPending_ = nullptr;  // in the queue of objects to destroy
};

// An owning reference to an Object of type T.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qel::stdlib
