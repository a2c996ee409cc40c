/*
 * Builds the connection record from the field table: each row's source picks, while compiling, the
 * fact or fixed value its member is made from. NewConn gathers the facts, the constructor turns
 * them into script values in table order, and lookup by name goes through the same table's index.
 */
#include "runtime/conn.hpp"

#include <utility>

namespace qel::runtime {

using bytecode::ConnField;
using bytecode::FieldKind;
using bytecode::FieldSource;
using bytecode::kConnFields;
using stdlib::Value;

namespace {

// A Fixed row passes with either kind, since valueOf picks the constructor by that kind. For the
// other sources valueOf ignores the row's kind, so a PeerPort row declared Text would still yield
// an Integer; here it stops the build.
constexpr bool sourceGivesKind(const ConnField& field) {
  switch (field.source) {
    case FieldSource::Fixed:
      return true;
    case FieldSource::PeerIp:
    case FieldSource::TypeLabel:
      return field.kind == FieldKind::Text;
    case FieldSource::PeerPort:
      return field.kind == FieldKind::Integer;
  }
  return false;
}
static_assert(
    [] {
      for (const ConnField& field : kConnFields) {
        if (!sourceGivesKind(field)) return false;
      }
      return true;
    }(),
    "a field's kind must be the kind of what its source gives");

// The value of member I. Chosen while compiling, so that making a record is
// the straight run of value constructions it would be written by hand as.
template <std::size_t I>
Value valueOf(const ConnFacts& facts) {
  constexpr const ConnField& field = kConnFields[I];
  if constexpr (field.source == FieldSource::Fixed) {
    // Copied out of the table so that the compiler sees constants, not loads.
    if constexpr (field.kind == FieldKind::Text) {
      constexpr std::string_view text = field.fixedText;
      return Value::Text(text);
    } else {
      constexpr std::int64_t integer = field.fixedInteger;
      return Value::Integer(integer);
    }
  } else if constexpr (field.source == FieldSource::PeerIp) {
    return Value::Text(facts.ip);
  } else if constexpr (field.source == FieldSource::PeerPort) {
    return Value::Integer(facts.port);
  } else {
    static_assert(field.source == FieldSource::TypeLabel, "a source without a value");
    return Value::Text(facts.typeLabel);
  }
}

template <std::size_t... I>
std::array<Value, sizeof...(I)> membersOf(const ConnFacts& facts, std::index_sequence<I...>) {
  return {valueOf<I>(facts)...};
}

template <std::size_t... I>
void destroyMembers(const std::array<Value, sizeof...(I)>& members, std::index_sequence<I...>) {
  (members[I].~Value(), ...);
}

}  // namespace

Conn::Conn(const ConnFacts& facts)
    : members_(membersOf(facts, std::make_index_sequence<bytecode::kConnFieldCount>())) {
  // Copied, so the caller's address need only last until the constructor returns.
  if (facts.address) {
    address_ = *facts.address;
    hasAddress_ = true;
  }
}

// The language runs no destructor for a union's member, so without this call the values would
// never be destroyed.
Conn::~Conn() { destroyMembers(members_, std::make_index_sequence<bytecode::kConnFieldCount>()); }

// The index is negative for an unknown name, so it is tested before the cast to an unsigned type.
const Value* Conn::Member(std::string_view name) const {
  const int i = bytecode::ConnFieldIndex(name);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)];
}

stdlib::Ref<Conn> NewConn(std::string_view ip, std::int64_t port, std::string_view proto,
                          const sets::Address* address) {
  return stdlib::MakeRef<Conn>(ConnFacts{ip, port, proto, address});
}

}  // namespace qel::runtime
