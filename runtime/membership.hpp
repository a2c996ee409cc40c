// What `X in S` computes, and the script value that holds a set.
#pragma once

#include <optional>
#include <string>

#include "sets/address.hpp"
#include "sets/read.hpp"
#include "stdlib/object.hpp"
#include "stdlib/value.hpp"

namespace qel::runtime {

// An immutable set shared by reference: a set literal read when its listener
// was prepared, or a global's set. Read by any number of threads at once.
class SetObject final : public stdlib::Object {
 public:
  explicit SetObject(sets::Set set) : set_(std::move(set)) {}
  const sets::Set& set() const { return set_; }

 private:
  sets::Set set_;
};

// A script value holding `set`.
stdlib::Value SetValue(sets::Set set);

// The set a value of Kind::Set holds.
inline const sets::Set& SetOf(const stdlib::Value& v) {
  return static_cast<const SetObject*>(v.object())->set();
}

// Whether `set` holds `x`: an address set an address text (an IPv4-mapped
// IPv6 address counts as its IPv4 address), a port set an integer. Any other
// value is held by no set.
bool Holds(const sets::Set& set, const stdlib::Value& x);
// The same for an address already read.
bool Holds(const sets::Set& set, const sets::Address& x);

// `x in s`: `s` a set, or a text read as a set literal. nullopt, with
// `fault` saying why, when `s` is neither or its text does not read.
std::optional<bool> Membership(const stdlib::Value& x, const stdlib::Value& s, std::string& fault);

}  // namespace qel::runtime
