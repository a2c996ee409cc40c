/*
 * Does exact decimal arithmetic on digit text, with no floating point. Parsed text and integers
 * both pass through normalized, and comparison relies on the form it gives. A Decimal only views
 * its digits, so the text or buffer behind it must outlive it. Sums are worked out on zero-padded
 * digit strings of equal length and returned as new text.
 */
#include "runtime/numeric.hpp"

#include <algorithm>
#include <charconv>

namespace qel::runtime {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-007.50" becomes negative, whole "7", frac "5"; a zero loses its sign, so "-0" compares equal
// to "0".
Decimal normalized(bool negative, std::string_view whole, std::string_view frac) {
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  Decimal d{negative, whole, frac};
  if (d.isZero()) d.negative = false;
  return d;
}

// Compares magnitudes, ignoring signs.
int compareMagnitude(const Decimal& a, const Decimal& b) {
  // With leading zeros gone, the longer whole part is larger, and at equal length text order is
  // numeric order.
  if (a.whole.size() != b.whole.size()) return a.whole.size() < b.whole.size() ? -1 : 1;
  if (int c = a.whole.compare(b.whole)) return c < 0 ? -1 : 1;
  const std::size_t n = std::max(a.frac.size(), b.frac.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = i < a.frac.size() ? a.frac[i] : '0';
    const char y = i < b.frac.size() ? b.frac[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The digits of a magnitude with `fracDigits` fraction digits, point removed.
std::string scaled(const Decimal& d, std::size_t fracDigits) {
  std::string s(d.whole);
  s += d.frac;
  // fracDigits must be at least the fraction's length, or this subtraction wraps.
  s.append(fracDigits - d.frac.size(), '0');
  return s;
}

// Digit strings of equal length: a + b and a - b (a >= b).
std::string addDigits(const std::string& a, const std::string& b) {
  // One extra leading digit takes the last carry: "99" + "01" gives "100".
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    const int s = (a[i] - '0') + (b[i] - '0') + carry;
    out[i + 1] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  out[0] = static_cast<char>('0' + carry);
  return out;
}

std::string subDigits(const std::string& a, const std::string& b) {
  std::string out(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    int s = (a[i] - '0') - (b[i] - '0') - borrow;
    borrow = s < 0;
    if (s < 0) s += 10;
    out[i] = static_cast<char>('0' + s);
  }
  return out;
}

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view frac =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // A point needs digits on both sides, so "5." and ".5" are refused; so is a second point, which
  // lands in frac.
  if (!allDigits(whole)) return std::nullopt;
  if (point != std::string_view::npos && !allDigits(frac)) return std::nullopt;
  return normalized(negative, whole, frac);
}

Decimal DecimalOf(std::int64_t value, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 bytes always hold an int64
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const bool negative = value < 0;
  // The sign is cut from the text, not negated away, so the lowest int64 works too.
  if (negative) s.remove_prefix(1);
  return normalized(negative, s, {});
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = compareMagnitude(a, b);
  return a.negative ? -m : m;
}

std::string AddDecimal(const Decimal& a, const Decimal& b) {
  const std::size_t fracDigits = std::max(a.frac.size(), b.frac.size());
  std::string x = scaled(a, fracDigits), y = scaled(b, fracDigits);
  const std::size_t width = std::max(x.size(), y.size());
  x.insert(0, width - x.size(), '0');
  y.insert(0, width - y.size(), '0');
  std::string digits;
  bool negative;
  if (a.negative == b.negative) {
    digits = addDigits(x, y);
    negative = a.negative;
  } else if (compareMagnitude(a, b) >= 0) {
    digits = subDigits(x, y);
    negative = a.negative;
  } else {
    // The larger magnitude goes first so that no borrow is left over. For 1.5 + -2.25, "225" -
    // "150" gives "075", which prints as "-0.75".
    digits = subDigits(y, x);
    negative = b.negative;
  }
  const std::string_view all(digits);
  const Decimal sum = normalized(negative, all.substr(0, all.size() - fracDigits),
                                 all.substr(all.size() - fracDigits));
  std::string out = sum.negative ? "-" : "";
  out += sum.whole.empty() ? std::string_view("0") : sum.whole;
  if (!sum.frac.empty()) {
    out += '.';
    out += sum.frac;
  }
  return out;
}

std::optional<std::int64_t> IntegerOf(const Decimal& d) {
  // An int64 has at most 19 digits; from_chars below catches the 19-digit values that still
  // overflow.
  if (!d.frac.empty() || d.whole.size() > 19) return std::nullopt;
  std::string s = d.negative ? "-" : "";
  s += d.whole.empty() ? std::string_view("0") : d.whole;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qel::runtime
