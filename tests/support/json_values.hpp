// JSON values for tests: a comparison that treats the two integer kinds alike and
// doubles bit for bit, and random values with their expected reading.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qel::testing {

using nlohmann::json;

// `actual` (as read back) holds the same data as `expected`: numbers of either integer kind
// compare by value; a double must read back as the very same double (-0 as +0).
inline ::testing::AssertionResult SameJson(const json& expected, const json& actual) {
  auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  auto differ = [&] {
    return ::testing::AssertionFailure()
           << "expected " << dump(expected) << ", read back " << dump(actual);
  };
  if (expected.is_number_float()) {
    if (!actual.is_number()) return differ();
    const double want = expected.get<double>() == 0 ? 0.0 : expected.get<double>();
    const double got = actual.get<double>();
    if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(got)) return differ();
    return ::testing::AssertionSuccess();
  }
  if (expected.is_number_integer()) {
    if (!actual.is_number_integer()) return differ();
    auto negative = [](const json& v) {
      return v.is_number_unsigned() ? false : v.get<std::int64_t>() < 0;
    };
    if (negative(expected) != negative(actual)) return differ();
    const bool same = negative(expected)
                          ? expected.get<std::int64_t>() == actual.get<std::int64_t>()
                          : expected.get<std::uint64_t>() == actual.get<std::uint64_t>();
    return same ? ::testing::AssertionSuccess() : differ();
  }
  if (expected.type() != actual.type() || expected.size() != actual.size()) return differ();
  if (expected.is_array()) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (auto r = SameJson(expected[i], actual[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return differ();
      if (auto r = SameJson(value, actual.at(key)); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  return expected == actual ? ::testing::AssertionSuccess() : differ();
}

// Random values, each paired with what it must read back as: its strings and keys with
// invalid UTF-8 replaced. Strings are built from pieces whose repair is known on its own.
class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed) : rng_(seed) {}

  // A value and its expected reading.
  std::pair<json, json> Value(int depth) {
    switch (Below(depth > 0 ? 11 : 7)) {
      case 0:
        return Same(nullptr);
      case 1:
        return Same(Below(2) == 1);
      case 2:
        return Same(static_cast<std::int64_t>(rng_()));
      case 3:
        return Same(static_cast<std::uint64_t>(rng_()));
      case 4:
      case 5:
        return Same(Double());
      case 6: {
        auto [raw, repaired] = Text(6);
        return {json(raw), json(repaired)};
      }
      case 7:
      case 8: {
        json raw = json::array();
        json repaired = json::array();
        for (int n = Below(5); n > 0; --n) {
          auto [r, e] = Value(depth - 1);
          raw.push_back(std::move(r));
          repaired.push_back(std::move(e));
        }
        return {std::move(raw), std::move(repaired)};
      }
      default: {
        // Short keys, so that distinct keys sometimes repair to the same text.
        std::map<std::string, std::pair<std::string, std::pair<json, json>>> members;
        for (int n = Below(5); n > 0; --n) {
          auto [key, repaired_key] = Text(2);
          members[key] = {repaired_key, Value(depth - 1)};
        }
        // Members go out in raw key order; for equal repaired keys a reader keeps the last.
        json raw = json::object();
        json repaired = json::object();
        for (auto& [key, member] : members) {
          raw[key] = member.second.first;
          repaired[member.first] = member.second.second;
        }
        return {std::move(raw), std::move(repaired)};
      }
    }
  }

  // A string of up to `pieces` pieces, and the same string repaired.
  std::pair<std::string, std::string> Text(int pieces) {
    static const std::pair<std::string, std::string> kInvalid[] = {
        {"\x80", "\uFFFD"},
        {"\xBF", "\uFFFD"},
        {"\xFF", "\uFFFD"},
        {"\xF5", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xED\xB0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Truncated sequences end in ASCII so the next piece cannot complete them.
        {"\xC3z", "\uFFFDz"},
        {"\xE2\x82\"", "\uFFFD\""},
        {"\xF0\x9F\x98\n", "\uFFFD\n"},
    };
    std::string raw;
    std::string repaired;
    for (int n = Below(pieces + 1); n > 0; --n) {
      switch (Below(4)) {
        case 0: {
          const char c = static_cast<char>(Below(0x80));
          raw += c;
          repaired += c;
          break;
        }
        case 1:
        case 2: {
          const std::string s = Encode(CodePoint());
          raw += s;
          repaired += s;
          break;
        }
        default: {
          const auto& [bad, fixed] = kInvalid[Below(std::size(kInvalid))];
          raw += bad;
          repaired += fixed;
          break;
        }
      }
    }
    return {raw, repaired};
  }

  // Fully random bytes.
  std::string Bytes() {
    std::string s(Below(12), '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

 private:
  static std::pair<json, json> Same(json v) { return {v, v}; }

  int Below(std::size_t n) { return static_cast<int>(rng_() % n); }

  double Double() {
    switch (Below(4)) {
      case 0: {  // any finite bit pattern
        double d;
        do d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
        while (!std::isfinite(d));
        return d;
      }
      case 1:  // integral
        return static_cast<double>(static_cast<std::int64_t>(rng_()) >> Below(64));
      case 2:  // a few digits, scaled across the plain and exponent forms
        return (Below(2000) - 1000) * std::pow(10.0, Below(50) - 25);
      default:  // subnormal
        return std::bit_cast<double>(static_cast<std::uint64_t>(rng_() >> 12));
    }
  }

  char32_t CodePoint() {
    switch (Below(4)) {
      case 0:
        return static_cast<char32_t>(0x80 + Below(0x800 - 0x80));
      case 1: {
        char32_t c = static_cast<char32_t>(0x800 + Below(0x10000 - 0x800));
        return c >= 0xD800 && c <= 0xDFFF ? U'\u2028' + Below(2) : c;
      }
      default:
        return static_cast<char32_t>(0x10000 + Below(0x110000 - 0x10000));
    }
  }

  static std::string Encode(char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace qel::testing
