#include "stdlib/object.hpp"

namespace qel::stdlib {

void Object::destroy(const Object* object) noexcept {
  // Objects whose last reference goes while another object's destructor runs
  // wait in a queue linked through the objects themselves, instead of being
  // destroyed inside that destructor. The queue needs no storage of its own,
  // so it works at any point of a thread's life, its exit included.
  thread_local const Object* pending = nullptr;
  thread_local bool draining = false;
  object->nextPending_ = pending;
  pending = object;
  if (draining) return;
  draining = true;
  while (pending) {
    const Object* next = pending;
    pending = next->nextPending_;
    delete next;
  }
  draining = false;
}

}  // namespace qel::stdlib
