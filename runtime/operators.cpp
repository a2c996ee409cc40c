/*
 * Orders and adds two script values by trying their kinds in turn. A pair of integers is settled
 * at once; a numeric text is read by ParseDecimal, so 10 orders above "9", and "1.5" added to "2"
 * gives "3.5". Two texts that are not both numeric fall back to their bytes. A pair that fits no
 * case leaves its reason in `fault` and returns nullopt; on success `fault` is not touched.
 */
#include "runtime/operators.hpp"

#include <cstdint>

#include "runtime/numeric.hpp"

namespace qel::runtime {

using stdlib::kindName;
using stdlib::Value;

std::optional<int> Order(const Value& a, const Value& b, std::string& fault) {
  if (a.isInteger() && b.isInteger()) {
    return a.integer() < b.integer() ? -1 : (a.integer() > b.integer() ? 1 : 0);
  }
  // DecimalOf returns views into these buffers, so they must live until CompareDecimal is done.
  char abuf[24], bbuf[24];
  std::optional<Decimal> da, db;
  if (a.isInteger()) da = DecimalOf(a.integer(), abuf);
  if (b.isInteger()) db = DecimalOf(b.integer(), bbuf);
  if (a.isText()) da = ParseDecimal(a.text());
  if (b.isText()) db = ParseDecimal(b.text());
  if (da && db) return CompareDecimal(*da, *db);
  // "10" and "9" were settled above as numbers, giving 1; "10" and "9a" get here and give -1, as
  // '1' is below '9'.
  if (a.isText() && b.isText()) {
    const int c = a.text().compare(b.text());  // bytewise: char_traits<char> compares as unsigned
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  fault = "cannot compare " + std::string(kindName(a.kind())) + " with " +
          std::string(kindName(b.kind()));
  if (a.isText() || b.isText()) fault += " that is not a number";
  return std::nullopt;
}

std::optional<Value> Add(const Value& a, const Value& b, std::string& fault) {
  if (a.isInteger() && b.isInteger()) {
    std::int64_t sum;
    if (__builtin_add_overflow(a.integer(), b.integer(), &sum)) {
      fault = "integer overflow";
      return std::nullopt;
    }
    return Value::Integer(sum);
  }
  if (a.isText() && b.isText()) {
    const auto da = ParseDecimal(a.text()), db = ParseDecimal(b.text());
    if (da && db) return Value::Text(AddDecimal(*da, *db));
    std::string joined(a.text());
    joined += b.text();
    return Value::Text(joined);
  }
  if ((a.isInteger() && b.isText()) || (a.isText() && b.isInteger())) {
    const Value& text = a.isText() ? a : b;
    const std::int64_t i = a.isInteger() ? a.integer() : b.integer();
    const auto d = ParseDecimal(text.text());
    if (!d) {
      fault = "cannot add integer and text that is not a number";
      return std::nullopt;
    }
    // A Decimal keeps no trailing fraction zeros, so 1 plus "2.0" gives 3, while "2.5" yields
    // nullopt with a non-empty `frac`, which picks the message below.
    const auto whole = IntegerOf(*d);
    std::int64_t sum;
    if (!whole) {
      fault = d->frac.empty() ? "integer overflow" : "cannot add integer and fraction";
      return std::nullopt;
    }
    if (__builtin_add_overflow(i, *whole, &sum)) {
      fault = "integer overflow";
      return std::nullopt;
    }
    return Value::Integer(sum);
  }
  fault =
      "cannot add " + std::string(kindName(a.kind())) + " and " + std::string(kindName(b.kind()));
  return std::nullopt;
}

}  // namespace qel::runtime
