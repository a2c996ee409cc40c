#include "stdlib/object.hpp"

#include <vector>

namespace qel::stdlib {

void Object::destroy(const Object* object) noexcept {
  // Objects whose last reference goes while another object's destructor runs
  // wait here instead of being destroyed inside that destructor.
  thread_local std::vector<const Object*> pending;
  thread_local bool draining = false;
  pending.push_back(object);
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    const Object* next = pending.back();
    pending.pop_back();
    delete next;
  }
  draining = false;
}

}  // namespace qel::stdlib
