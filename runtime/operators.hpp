// What the operators compute on script values: the ordering behind OP_GT,
// OP_LT, OP_GTE and OP_LTE, and the builtin "add". Numbers are compared and
// added exactly, through runtime/numeric.hpp. Pure functions: safe from any
// thread.
#pragma once

#include <optional>
#include <string>

#include "stdlib/value.hpp"

namespace qel::runtime {

// -1, 0 or 1 as `a` orders before, with or after `b`: integers and numeric
// texts by value, other texts bytewise. nullopt for kinds that do not order,
// with `fault` set to why (without the operator's name).
std::optional<int> Order(const stdlib::Value& a, const stdlib::Value& b, std::string& fault);

// a + b: integers add (an integer with a numeric text too, giving an
// integer), numeric texts add as decimals, other texts are joined. nullopt
// on overflow, on a fraction added to an integer and for other kinds, with
// `fault` set to why (without the builtin's name).
std::optional<stdlib::Value> Add(const stdlib::Value& a, const stdlib::Value& b,
                                 std::string& fault);

}  // namespace qel::runtime
