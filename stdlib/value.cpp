/*
 * Builds, counts, compares and prints script values whose payload may live outside the 24 bytes.
 * The factories store a pointer and take one reference for it; the inline copy constructor and
 * destructor in the header then call the retain and release functions here, but only once
 * counted() has confirmed a shared payload.
 */
#include "stdlib/value.hpp"

#include <new>

#include "stdlib/collections.hpp"

namespace qel::stdlib {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Text:
      return "text";
    case Kind::Integer:
      return "integer";
    case Kind::Boolean:
      return "boolean";
    case Kind::Conn:
      return "connection";
    case Kind::List:
      return "List";
    case Kind::Set:
      return "set";
  }
  return "unknown";
}

Value Value::Text(std::string_view text) {
  Value v;
  v.kind_ = Kind::Text;
  if (text.size() <= kInlineText) {
    v.size_ = static_cast<std::uint8_t>(text.size());
    std::memset(v.data_, 0, sizeof v.data_);  // equality compares whole values
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(v.data_, text.data(), text.size());
    return v;
  }
  // One block holds the header and the bytes after it. If this throws, size_ is still 0, so the
  // destructor of v releases nothing.
  void* raw = ::operator new(sizeof(TextRep) + text.size());
  TextRep* rep = new (raw) TextRep{{1}, text.size()};
  std::memcpy(rep->bytes(), text.data(), text.size());
  v.size_ = kHeapText;
  v.store(static_cast<const TextRep*>(rep));
  return v;
}

Value Value::ConnRef(const Object* conn) {
  Value v;
  v.kind_ = Kind::Conn;
  conn->retain();
  v.store(conn);
  return v;
}

// The list must not be null: it is dereferenced unchecked.
Value Value::ListRef(const Ref<List>& list) {
  Value v;
  v.kind_ = Kind::List;
  list->retain();
  v.store(static_cast<const Object*>(list.get()));
  return v;
}

Value Value::SetRef(const Object* set) {
  Value v;
  v.kind_ = Kind::Set;
  set->retain();
  v.store(set);
  return v;
}

// ListRef stored the pointer as an Object, so it is loaded as one before the downcast.
List* Value::list() const { return static_cast<List*>(const_cast<Object*>(load<const Object*>())); }

void Value::retainPayload() const noexcept {
  // Text means heap text here: an inline text's characters would be read as a pointer.
  if (kind_ == Kind::Text) {
    load<const TextRep*>()->refs.fetch_add(1, std::memory_order_relaxed);
  } else if (kind_ == Kind::Conn || kind_ == Kind::List || kind_ == Kind::Set) {
    load<const Object*>()->retain();
  }
}

void Value::releasePayload() noexcept {
  if (kind_ == Kind::Text) {
    auto* rep = const_cast<TextRep*>(load<const TextRep*>());
    // fetch_sub returns the count before the drop, so 1 means this was the last reference.
    if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep->~TextRep();
      ::operator delete(rep);
    }
  } else if (kind_ == Kind::Conn || kind_ == Kind::List || kind_ == Kind::Set) {
    load<const Object*>()->release();
  }
}

// Expects equal kinds, as only a's is examined.
bool Value::equalSlow(const Value& a, const Value& b) {
  switch (a.kind_) {
    case Kind::Nil:
      return true;
    case Kind::Text:
      return a.text() == b.text();
    case Kind::Integer:
    case Kind::Boolean:
      return a.integer() == b.integer();
    case Kind::Conn:
    case Kind::List:
    case Kind::Set:
      // Two Lists with the same items but separate storage are unequal.
      return a.object() == b.object();
  }
  return false;
}

std::string Value::ToString() const {
  switch (kind_) {
    case Kind::Nil:
      return "<nil>";
    case Kind::Text:
      return std::string(text());
    case Kind::Integer:
      return std::to_string(integer());
    case Kind::Boolean:
      return boolean() ? "true" : "false";
    case Kind::Conn:
      return "<connection>";
    case Kind::Set:
      return "<set>";
    case Kind::List: {
      // Nested Lists are not entered: a List may hold itself.
      std::string s = "[";
      bool first = true;
      list()->ForEachItem([&](const Value& item) {
        if (!first) s += ' ';
        first = false;
        // A List of 1, a nested List and the text a gives "[1 [...] a]".
        s += item.isList() ? "[...]" : item.ToString();
      });
      return s + "]";
    }
  }
  return {};
}

}  // namespace qel::stdlib
