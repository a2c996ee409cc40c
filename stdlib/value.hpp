// The script value: nil, text, integer, boolean, or a reference to a
// connection record or a List.
//
// Built for the hot path: a Value is 24 bytes; a text of up to 22 bytes lives
// inside it, a longer one is shared immutable storage, so copying any text or
// loading a constant never allocates. Moving is a plain copy of 24 bytes.
// Connection records and Lists are shared by reference and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "stdlib/object.hpp"

namespace qel::stdlib {

class List;

enum class Kind : std::uint8_t { Nil, Text, Integer, Boolean, Conn, List, Set };

// The kind's name as faults and messages show it ("nil", "text", ...).
std::string_view kindName(Kind kind);

class alignas(8) Value {
 public:
  static constexpr std::size_t kInlineText = 22;

  Value() noexcept { clearHeader(); }
  Value(const Value& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    if (counted()) retainPayload();
  }
  Value(Value&& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    o.clearHeader();
  }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Value() {
    if (counted()) releasePayload();
  }

  static Value Nil() { return Value(); }
  static Value Text(std::string_view text);
  static Value Integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Integer;
    v.store(i);
    return v;
  }
  static Value Boolean(bool b) {
    Value v;
    v.kind_ = Kind::Boolean;
    v.store(static_cast<std::int64_t>(b));
    return v;
  }
  // A reference to a connection record (the runtime's Conn, an Object).
  static Value ConnRef(const Object* conn);
  static Value ListRef(const Ref<List>& list);
  // A reference to an immutable set of addresses or ports (the runtime's, an
  // Object): shared by every run, never changed.
  static Value SetRef(const Object* set);

  Kind kind() const { return kind_; }
  bool isNil() const { return kind_ == Kind::Nil; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isInteger() const { return kind_ == Kind::Integer; }
  bool isBoolean() const { return kind_ == Kind::Boolean; }
  bool isConn() const { return kind_ == Kind::Conn; }
  bool isList() const { return kind_ == Kind::List; }
  bool isSet() const { return kind_ == Kind::Set; }

  // Accessors; each needs the matching kind. The text view is valid while
  // this Value lives unchanged.
  std::string_view text() const {
    if (size_ != kHeapText) return {data_, size_};
    const TextRep* rep = load<const TextRep*>();
    return {rep->bytes(), rep->size};
  }
  std::int64_t integer() const { return load<std::int64_t>(); }
  bool boolean() const { return load<std::int64_t>() != 0; }
  const Object* conn() const { return load<const Object*>(); }
  const Object* set() const { return load<const Object*>(); }
  List* list() const;

  // Identity of a reference, for the equality of references.
  const void* object() const { return load<const void*>(); }

  // The one equality: same kind and same text, number or truth value, or the
  // same referenced object. Never fails.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    // Inline texts keep the bytes after their end zeroed, so two of them are
    // equal exactly when all 24 bytes are.
    if (a.kind_ == Kind::Text && a.size_ != kHeapText && b.size_ != kHeapText) {
      return std::memcmp(&a, &b, sizeof(Value)) == 0;
    }
    return equalSlow(a, b);
  }

  // The natural text form: a text unchanged, an integer in decimal, true or
  // false, <nil>, a List as its items in brackets.
  std::string ToString() const;

  void swap(Value& o) noexcept {
    alignas(8) unsigned char tmp[sizeof(Value)];
    std::memcpy(tmp, static_cast<void*>(this), sizeof(Value));
    std::memcpy(static_cast<void*>(this), &o, sizeof(Value));
    std::memcpy(static_cast<void*>(&o), tmp, sizeof(Value));
  }

 private:
  // Shared storage of a text longer than kInlineText.
  struct TextRep {
    mutable std::atomic<std::uint32_t> refs;
    std::size_t size;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr std::uint8_t kHeapText = 0xFF;

  template <class P>
  P load() const {
    P p;
    std::memcpy(&p, data_ + 6, sizeof p);  // the payload sits at offset 8
    return p;
  }
  template <class P>
  void store(P p) {
    std::memcpy(data_ + 6, &p, sizeof p);
  }
  void clearHeader() {
    kind_ = Kind::Nil;
    size_ = 0;
  }
  // Whether the payload is shared storage with a reference count.
  bool counted() const {
    return (kind_ == Kind::Text && size_ == kHeapText) || kind_ == Kind::Conn ||
           kind_ == Kind::List || kind_ == Kind::Set;
  }
  static bool equalSlow(const Value& a, const Value& b);
  void retainPayload() const noexcept;
  void releasePayload() noexcept;

  Kind kind_;
  std::uint8_t size_;  // inline text length, or kHeapText
  char data_[kInlineText];
};

static_assert(sizeof(Value) == 24);

}  // namespace qel::stdlib
