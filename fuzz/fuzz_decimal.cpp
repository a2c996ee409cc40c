// Bytes as two numeric texts, one per line (the first line feed splits them;
// a byte out of place becomes a digit, so every input is two numbers: signs,
// leading zeros, fractions and long runs of digits as written). Checks what
// exact decimal arithmetic must give, whatever the numbers:
//   ordering is antisymmetric, and equal exactly when the numbers are;
//   a + b == b + a, written in canonical form, and a + -a == 0;
//   a + b orders against a as b orders against 0;
//   numbers short enough for __int128 compare and add as it does;
//   a whole number that fits 64 bits behaves the same as an integer value,
//   in ordering and in "add" (which faults exactly where 64 bits overflow).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/numeric.hpp"
#include "runtime/operators.hpp"
#include "stdlib/value.hpp"

namespace {

using qel::runtime::Decimal;
using qel::stdlib::Value;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  a = %.*s\n  b = %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The numeric text a line stands for: a "-" first and one "." after a digit
// are kept, any other byte that is not a digit becomes one.
std::string numeric(std::string_view line) {
  std::string s;
  bool point = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '-' && i == 0) {
      s += c;
    } else if (c == '.' && !point && !s.empty() && isDigit(s.back())) {
      point = true;
      s += c;
    } else {
      s += isDigit(c) ? c : static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
    }
  }
  if (s.empty() || !isDigit(s.back())) s += '0';
  return s;
}

std::string negated(const std::string& s) { return s.starts_with('-') ? s.substr(1) : "-" + s; }

// The parts of a numeric text, as written less its sign, leading zeros and
// trailing fraction zeros: a reading of its own, not ParseDecimal's.
struct Parts {
  bool negative;
  std::string_view whole, frac;
};

Parts partsOf(std::string_view t) {
  Parts p{t.starts_with('-'), {}, {}};
  if (p.negative) t.remove_prefix(1);
  const std::size_t point = t.find('.');
  p.whole = t.substr(0, point);
  if (point != std::string_view::npos) p.frac = t.substr(point + 1);
  while (!p.whole.empty() && p.whole.front() == '0') p.whole.remove_prefix(1);
  while (!p.frac.empty() && p.frac.back() == '0') p.frac.remove_suffix(1);
  if (p.whole.empty() && p.frac.empty()) p.negative = false;
  return p;
}

// The number times 10^scale, when its digits fit in 36 (so sums fit __int128).
std::optional<__int128> scaled(const Parts& p, std::size_t scale) {
  if (p.frac.size() > scale || p.whole.size() + scale > 36) return std::nullopt;
  __int128 v = 0;
  for (char c : p.whole) v = v * 10 + (c - '0');
  for (std::size_t i = 0; i < scale; ++i) v = v * 10 + (i < p.frac.size() ? p.frac[i] - '0' : 0);
  return p.negative ? -v : v;
}

// The canonical text of v / 10^scale.
std::string canonical(__int128 v, std::size_t scale) {
  const bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - scale);
  std::string frac = digits.substr(digits.size() - scale);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = negative ? "-" : "";
  out += whole;
  if (!frac.empty()) out += "." + frac;
  return out;
}

int sign(__int128 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

Decimal parse(const std::string& text, const std::string& other) {
  const auto d = qel::runtime::ParseDecimal(text);
  if (!d) fail("a numeric text does not parse", text, other);
  return *d;
}

void check(const std::string& a, const std::string& b) {
  using namespace qel::runtime;
  const Decimal da = parse(a, b), db = parse(b, a);
  const Parts pa = partsOf(a), pb = partsOf(b);
  if (da.negative != pa.negative || da.whole != pa.whole || da.frac != pa.frac) {
    fail("ParseDecimal reads other parts", a, b);
  }

  const int ab = CompareDecimal(da, db), ba = CompareDecimal(db, da);
  if (ab < -1 || ab > 1 || ab != -ba) fail("ordering is not antisymmetric", a, b);
  const bool same = pa.negative == pb.negative && pa.whole == pb.whole && pa.frac == pb.frac;
  if ((ab == 0) != same) fail("ordering disagrees with equality", a, b);
  if (CompareDecimal(da, da) != 0) fail("a number differs from itself", a, b);

  const std::string sum = AddDecimal(da, db);
  if (AddDecimal(db, da) != sum) fail("a + b differs from b + a", a, b);
  const Decimal ds = parse(sum, a);
  const Parts ps = partsOf(sum);
  if (sum != (ps.negative ? "-" : "") + std::string(ps.whole.empty() ? "0" : ps.whole) +
                 (ps.frac.empty() ? "" : "." + std::string(ps.frac))) {
    fail("a sum is not written in canonical form", a, b);
  }
  const Decimal zero{};
  if (CompareDecimal(ds, da) != CompareDecimal(db, zero)) {
    fail("a + b does not order against a as b against 0", a, b);
  }
  if (AddDecimal(da, parse(negated(a), b)) != "0") fail("a + -a is not 0", a, b);

  // Short enough for __int128: the same order and the same sum.
  const std::size_t scale = std::max(pa.frac.size(), pb.frac.size());
  const auto va = scaled(pa, scale), vb = scaled(pb, scale);
  if (va && vb) {
    if (ab != sign(*va - *vb)) fail("ordering differs from __int128", a, b);
    if (sum != canonical(*va + *vb, scale)) fail("the sum differs from __int128", a, b);
  }

  // A whole number within 64 bits is the same as an integer value.
  const auto ia = IntegerOf(da), ib = IntegerOf(db);
  const auto wa = scaled(pa, 0);
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (ia.has_value() != (wa && *wa >= kMin && *wa <= kMax)) {
    fail("IntegerOf differs on whether a fits 64 bits", a, b);
  }
  if (ia && *ia != *wa) fail("IntegerOf gives another number", a, b);
  if (!ia) return;
  std::string fault;
  const auto order = Order(Value::Integer(*ia), Value::Text(b), fault);
  if (!order || *order != ab) fail("an integer orders unlike its text", a, b);
  const auto added = Add(Value::Integer(*ia), Value::Text(b), fault);
  if (!ib) {
    if (added) fail("an integer plus a number that is not a 64-bit integer adds", a, b);
    return;
  }
  const __int128 exact = static_cast<__int128>(*ia) + *ib;
  if ((exact < kMin || exact > kMax) != !added) fail("add overflows where 64 bits do not", a, b);
  if (added && (!added->isInteger() || canonical(added->integer(), 0) != sum)) {
    fail("integer add differs from text add", a, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string a = numeric(in.substr(0, nl));
  const std::string b = numeric(nl == std::string_view::npos ? "" : in.substr(nl + 1));
  check(a, b);
  check(b, a);
  return 0;
}
