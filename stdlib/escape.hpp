// Making text from a script safe to show on a terminal or in a journal, or
// to write inside a JSON document.
#pragma once

#include <string>
#include <string_view>

namespace qel::stdlib {

// `text` with every control character written as \xNN, one escape per byte:
// C0 (bytes 0x00-0x1F, the line feed included), DEL (0x7F), the C1 controls
// U+0080-U+009F in their UTF-8 form, and any byte that is not part of valid
// UTF-8. Everything else, printable non-ASCII text included, is unchanged.
std::string EscapeControls(std::string_view text);

// `text` between backticks, for a message about script text: control bytes
// escaped as EscapeControls does, and a text past 60 bytes cut there with
// "..." after it.
std::string Quoted(std::string_view text);

// Appends `text` to `out` as a JSON string, quotes included: '"' and '\\'
// escaped, every control character written as an escape (\n, \t, \r, \b, \f,
// else \u00XX; C0, DEL and the C1 controls U+0080-U+009F), and each byte
// that is not part of valid UTF-8 written as \ufffd. Everything else,
// printable non-ASCII text included, is copied as it is.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace qel::stdlib
