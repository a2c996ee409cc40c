// The wire encoder. Rules for the written form:
//
//  - no whitespace; object members in ascending byte order of their (written) keys;
//  - strings escape '"', '\\', U+0000..U+001F (short forms \b \f \n \r \t where they exist,
//    otherwise \u00xx with lowercase hex), '<' '>' '&' (as \u003c \u003e \u0026) and
//    U+2028 / U+2029; everything else, DEL included, is written as-is;
//  - invalid UTF-8 anywhere becomes U+FFFD, one per maximal invalid subpart;
//  - integers in plain decimal; doubles in the shortest form that reads back to the same
//    double, with the exponent rules of JavaScript's Number-to-string; inf, nan, binary and
//    discarded values as null.
//
// Values are walked with an explicit stack, so nesting depth is bounded by memory only.
#include "lsp/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel::lsp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Object keys are ordered with std::string's operator<, which goes through
// char_traits<char>::lt; that compares as unsigned char, i.e. in byte order.
static_assert(std::char_traits<char>::lt('\x7f', '\x80'), "key order must be unsigned byte order");

// Looks at the sequence starting with the non-ASCII byte text[at]. Returns the number of bytes
// it covers and sets `valid`: a whole well-formed sequence, or else its maximal invalid
// subpart (the lead byte plus the continuation bytes that could still have completed it;
// at least one byte).
std::size_t ScanSequence(std::string_view text, std::size_t at, bool& valid) {
  const auto lead = static_cast<unsigned char>(text[at]);
  int continuations = 0;
  // Allowed range of the first continuation byte; it is narrower after some leads to rule
  // out overlongs (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    valid = false;  // a continuation byte, C0, C1 or F5..FF cannot start a sequence
    return 1;
  }
  std::size_t next = at + 1;
  for (int i = 0; i < continuations; ++i, ++next) {
    if (next >= text.size()) {
      valid = false;
      return next - at;
    }
    const auto byte = static_cast<unsigned char>(text[next]);
    if (byte < low || byte > high) {
      valid = false;
      return next - at;
    }
    low = 0x80;
    high = 0xBF;
  }
  valid = true;
  return next - at;
}

// `text` with every maximal invalid subpart replaced by U+FFFD.
std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      out += text[at++];
      continue;
    }
    bool valid = false;
    const std::size_t length = ScanSequence(text, at, valid);
    if (valid) {
      out.append(text.substr(at, length));
    } else {
      out.append(kReplacement);
    }
    at += length;
  }
  return out;
}

// The escape for an ASCII byte, or an empty view when it is written as-is.
std::string_view AsciiEscape(unsigned char byte) {
  static constexpr std::string_view kControl[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  if (byte < 0x20) return kControl[byte];
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return {};
  }
}

// Whether a byte is written as-is without a look at what follows it: the
// ASCII bytes AsciiEscape leaves alone.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (const unsigned char byte : {'"', '\\', '<', '>', '&'}) plain[byte] = false;
  return plain;
}();

// Appends `text` as a quoted, escaped JSON string, repairing invalid UTF-8 on the way.
void WriteString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);  // a text of whole documents is written once
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied to `out`
  std::size_t at = 0;
  auto flush = [&] { out.append(text.substr(run, at - run)); };
  while (at < text.size()) {
    // Runs of plain bytes, most of any text, are only stepped over.
    while (at < text.size() && kPlain[static_cast<unsigned char>(text[at])]) ++at;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      const std::string_view escape = AsciiEscape(byte);
      if (!escape.empty()) {
        flush();
        out.append(escape);
        run = at + 1;
      }
      ++at;
      continue;
    }
    bool valid = false;
    const std::size_t length = ScanSequence(text, at, valid);
    if (!valid) {
      flush();
      out.append(kReplacement);
      run = at + length;
    } else if (byte == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8) {
      // U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
      flush();
      out.append(text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      run = at + length;
    }
    at += length;
  }
  flush();
  out += '"';
}

template <class Integer>
void WriteInteger(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Shortest round-trip digits of `value`, laid out as JavaScript's Number-to-string does:
// plain decimal for 0 and magnitudes in [1e-6, 1e21), otherwise d[.ddd]e±x. -0 is written
// as 0 (JSON readers disagree on -0, and the sign of zero carries nothing on this wire).
void WriteDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  if (value < 0) out += '-';
  // Scientific form of |value|: "d[.ddd]e±xx", digits shortest round-trip.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;  // |value| = d.ddd x 10^exponent
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  const int point = exponent + 1;  // |value| = 0.ddd x 10^point
  if (count <= point && point <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else if (0 < point && point <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    WriteInteger(out, std::abs(exponent));
  }
}

// Writes a value that is neither an array nor an object.
void WriteScalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      WriteInteger(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      WriteInteger(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      WriteDouble(out, value.get<Json::number_float_t>());
      return;
    case Json::value_t::string:
      WriteString(out, value.get_ref<const Json::string_t&>());
      return;
    default:  // null, binary, discarded
      out += "null";
      return;
  }
}

struct Member {
  const std::string* original;
  std::string repaired;  // the key with invalid UTF-8 replaced; empty when it was valid
  bool was_repaired;
  const Json* value;

  std::string_view key() const {
    return was_repaired ? std::string_view(repaired) : std::string_view(*original);
  }
};

// One array or object being written: the next child to write and, for objects, the
// members in written order.
struct Frame {
  const Json* container;
  std::size_t next = 0;
  std::vector<Member> members;
};

// Members of `object` in ascending byte order of their written keys. Keys that are
// valid UTF-8 are already in that order; a repaired key can move, and two distinct keys
// can repair to the same text: both members are kept, in their original order.
std::vector<Member> SortedMembers(const Json& object) {
  std::vector<Member> members;
  members.reserve(object.size());
  for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
    const bool valid = ValidUtf8(key);
    members.push_back({&key, valid ? std::string() : RepairUtf8(key), !valid, &value});
  }
  auto by_key = [](const Member& a, const Member& b) { return a.key() < b.key(); };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  return members;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) { WriteString(out, text); }

bool ValidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    bool valid = false;
    at += ScanSequence(text, at, valid);
    if (!valid) return false;
  }
  return true;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0x80) return 1;
  bool valid = false;
  const std::size_t length = ScanSequence(text, at, valid);
  return valid ? length : 0;
}

std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  std::vector<Frame> stack;
  // Writes `v` if it is a scalar, or opens it and pushes a frame for its children.
  auto begin = [&](const Json& v) {
    if (v.is_array()) {
      out += '[';
      stack.push_back({&v, 0, {}});
    } else if (v.is_object()) {
      out += '{';
      stack.push_back({&v, 0, SortedMembers(v)});
    } else {
      WriteScalar(out, v);
    }
  };
  begin(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::size_t index = frame.next++;
    if (frame.container->is_array()) {
      const auto& items = frame.container->get_ref<const Json::array_t&>();
      if (index == items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (index > 0) out += ',';
      begin(items[index]);  // may grow `stack`; `frame` is not used afterwards
    } else {
      if (index == frame.members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (index > 0) out += ',';
      const Member& member = frame.members[index];
      WriteString(out, member.key());
      out += ':';
      begin(*member.value);  // may grow `stack`; `frame` and `member` are not used afterwards
    }
  }
  return out;
}

}  // namespace qel::lsp
