// Numbers written as text, as scripts see them: every literal is text, so
// `conn.port > 1024` compares an integer with the text "1024". A numeric text
// has the literal form: an optional "-", digits, and an optional fraction.
// Comparison and addition are exact (decimal), never rounded through a double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::runtime {

struct Decimal {
  bool negative = false;
  std::string_view whole;  // digits without leading zeros; empty for 0
  std::string_view frac;   // digits without trailing zeros; empty for none
  bool isZero() const { return whole.empty() && frac.empty(); }
};

// The number a text holds, or nullopt when the text is not in literal form.
// The views point into `text`.
std::optional<Decimal> ParseDecimal(std::string_view text);

// The decimal form of an integer; the views point into `buf`.
Decimal DecimalOf(std::int64_t value, char (&buf)[24]);

// -1, 0 or 1 as a is below, equal to or above b.
int CompareDecimal(const Decimal& a, const Decimal& b);

// a + b, written without leading zeros, trailing fraction zeros or "-0".
std::string AddDecimal(const Decimal& a, const Decimal& b);

// The integer a decimal holds, when it has no fraction and fits.
std::optional<std::int64_t> IntegerOf(const Decimal& d);

}  // namespace qel::runtime
