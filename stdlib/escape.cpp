/*
 * Turns arbitrary bytes into text fit for a message or a JSON string. The escapers walk the input
 * one UTF-8 sequence at a time, as utf8Length measures it: well-formed printable characters pass
 * through, control characters are escaped, and a malformed byte becomes \xNN in a message or
 * U+FFFD in JSON. Quoted builds on the message form.
 */
#include "stdlib/escape.hpp"

#include <algorithm>

namespace qel::stdlib {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty; the callers' loop conditions see to that.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off by the end of the text count as malformed.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void escapeByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8Length(text.substr(i));
    // U+0080-U+009F are the two bytes C2 80 to C2 9F.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    // Only one byte is consumed, so decoding resumes at the very next one: E2 82 41 comes out as
    // \xe2\x82A.
    if (n == 0) {
      escapeByte(out, c);
      ++i;
    } else if (c < 0x20 || c == 0x7F || c1) {
      // Both bytes of a C1 control are escaped: U+0085 gives \xc2\x85.
      for (std::size_t j = 0; j < n; ++j) escapeByte(out, static_cast<unsigned char>(text[i + j]));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);  // the common case: plain ASCII
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text.substr(i));
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0) {
      // JSON text has no escape for a raw byte, so each malformed byte becomes one replacement
      // character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1 && !c1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // One character that needs an escape: a quote, a backslash or a control.
    const unsigned code = c1 ? static_cast<unsigned char>(text[i + 1]) : c;
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 0xF];
    }
    i += n;
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  constexpr std::size_t kLongest = 60;
  // The limit counts input bytes, so the cut may split a character; its leading bytes then appear
  // as \xNN.
  const std::string_view shown = text.substr(0, kLongest);
  std::string out;
  // Five more bytes hold the two backquotes and the dots.
  out.reserve(shown.size() + 5);
  out += '`';
  // Names, the common case, are printable ASCII and need no escaping.
  if (std::all_of(shown.begin(), shown.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    out += shown;
  } else {
    out += EscapeControls(shown);
  }
  if (text.size() > kLongest) out += "...";
  out += '`';
  return out;
}

}  // namespace qel::stdlib
