// Decoding message bodies. nlohmann-json defines what a body means. A body of
// ordinary size is first decoded by simdjson, which reads the long texts that
// documents carry many times faster, and converted to the same value; a body
// it refuses (numbers past 64 bits, nesting past 1024 levels, anything
// malformed) goes to nlohmann-json. The result is always the value
// nlohmann-json gives; the only difference, which nothing can observe, is
// that "-0" decodes to an unsigned rather than a signed integer zero (the two
// compare equal and are written alike).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::lsp {

// Spare capacity a body should have past its end so that decoding needs no copy.
inline constexpr std::size_t kJsonPadding = 64;

// Bodies nested deeper than this (arrays and objects) are not decoded.
inline constexpr std::size_t kMaxJsonNesting = 1024;

// The value `body` holds, or a discarded value (is_discarded()) when it is not
// JSON or nests deeper than kMaxJsonNesting. Never throws a decoding error. `body` is scratch space
// while this runs and afterwards holds what it held before.
nlohmann::json DecodeJson(std::string& body);

// How deeply arrays and objects nest in `text` (brackets inside strings do
// not count), read without decoding.
std::size_t JsonNesting(std::string_view text);

// The fast way alone: true with `out` set to the value when it takes the body,
// false when the body is left to nlohmann-json.
bool DecodeJsonFast(std::string& body, nlohmann::json& out);

}  // namespace qel::lsp
