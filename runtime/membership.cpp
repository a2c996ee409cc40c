/*
 * Tests whether an address or a port belongs to a set, picking the kind of test by which
 * alternative the set variant holds. Membership gets the set from a set value, or parses it from
 * text on every call, and leaves the answer to Holds.
 */
#include "runtime/membership.hpp"

#include <variant>

namespace qel::runtime {

using stdlib::Value;

Value SetValue(sets::Set set) {
  stdlib::Ref<SetObject> object(new SetObject(std::move(set)));
  return Value::SetRef(object.get());
}

bool Holds(const sets::Set& set, const Value& x) {
  if (const auto* addresses = std::get_if<sets::AddressSet>(&set)) {
    return x.isText() && addresses->Contains(x.text());
  }
  // The type test runs first, so text asked of a port set is simply not held.
  return x.isInteger() && std::get<sets::PortSet>(set).Contains(x.integer());
}

bool Holds(const sets::Set& set, const sets::Address& x) {
  const auto* addresses = std::get_if<sets::AddressSet>(&set);
  return addresses && addresses->Contains(x);
}

std::optional<bool> Membership(const Value& x, const Value& s, std::string& fault) {
  if (s.isSet()) return Holds(SetOf(s), x);
  if (!s.isText()) {
    fault = "expected a set, got " + std::string(stdlib::kindName(s.kind()));
    return std::nullopt;
  }
  auto set = sets::ReadSetLiteral(s.text());
  if (!set.ok()) {
    fault = "malformed set: " + set.error().message;
    return std::nullopt;
  }
  return Holds(set.value(), x);
}

}  // namespace qel::runtime
