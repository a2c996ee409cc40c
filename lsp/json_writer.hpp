// The JSON text the language server writes to the wire: one exact, compact
// form per value, so that equal values are always written as equal bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::lsp {

// Compact JSON for `value`: members sorted by key bytes, invalid UTF-8 repaired to U+FFFD.
std::string EncodeJson(const nlohmann::json& value);

// Appends `text` as EncodeJson writes a string: quoted, escaped, invalid
// UTF-8 repaired. For writers that build a message's text directly.
void AppendJsonString(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view text);

// The length in bytes of the well-formed UTF-8 sequence that starts at
// text[at] (1 to 4), or 0 when none starts there. `at` must be inside `text`.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);

}  // namespace qel::lsp
