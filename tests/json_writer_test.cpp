// The wire encoder: exact bytes for structure, key order, string escapes, UTF-8 repair and
// numbers; round trips through a JSON reader; very deep values.
#include "lsp/json_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_values.hpp"

namespace qel::lsp {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Whole values: structure, key order, numbers.

struct EncodeCase {
  const char* name;
  // nlohmann's converting constructors pick the JSON kind from the C++ type: 0 becomes an integer,
  // 0.0 a float, nullptr a null. Changing a literal's type in a table therefore changes which path
  // of the writer the case takes.
  json value;
  std::string written;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class JsonEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(JsonEncode, WritesExactBytes) {
  EXPECT_EQ(EncodeJson(GetParam().value), GetParam().written);
}

// Generic over the parameter type, so one lambda names both the whole-value and the string cases.
// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite.
auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// Mixed is parsed from text full of spaces and expected without them, which pins the compact form;
// the space inside "x y" is content and stays. Binary and discarded values have no JSON form and
// become null, and inside an object the key is kept: {"b":null,"c":1}, not {"c":1}.
const EncodeCase kStructure[] = {
    {"Null", nullptr, "null"},
    {"True", true, "true"},
    {"False", false, "false"},
    {"EmptyString", "", R"("")"},
    {"EmptyArray", json::array(), "[]"},
    {"EmptyObject", json::object(), "{}"},
    {"Mixed", json::parse(R"( [ 1 , [ 2 , [ ] ] , { "a" : [ { } ] } , "x y" , null ] )"),
     R"([1,[2,[]],{"a":[{}]},"x y",null])"},
    {"Binary", json::binary({1, 2, 3}), "null"},
    {"BinaryInside", json{{"b", json::binary({1})}, {"c", 1}}, R"({"b":null,"c":1})"},
    {"Discarded", json(json::value_t::discarded), "null"},
};
INSTANTIATE_TEST_SUITE_P(Structure, JsonEncode, ::testing::ValuesIn(kStructure), CaseName);

// Keys are expected in byte order, so "A" (0x41) comes before "a" (0x61) and a prefix before the
// longer key. The repair cases show why sorting the raw keys is not enough: raw FF sorts after F0
// 9F 98 80, but its repaired form EF BF BD sorts before it. In the collision case both keys become
// EF BF BD, and the raw order 80, FF decides, giving 1 and then 2.
const EncodeCase kKeyOrder[] = {
    {"Flat", json::parse(R"({"b":1,"c":2,"a":3})"), R"({"a":3,"b":1,"c":2})"},
    {"CaseOnly", json::parse(R"({"b":1,"B":2,"a":3,"A":4})"), R"({"A":4,"B":2,"a":3,"b":1})"},
    {"Prefixes", json::parse(R"({"abc":1,"a":2,"ab":3})"), R"({"a":2,"ab":3,"abc":1})"},
    {"EmptyKey", json::parse(R"({"a":1,"":2," ":3})"), R"({"":2," ":3,"a":1})"},
    {"Nested", json::parse(R"({"b":{"d":[{"f":1,"e":{"h":2,"g":3}}],"c":4},"a":0})"),
     R"({"a":0,"b":{"c":4,"d":[{"e":{"g":3,"h":2},"f":1}]}})"},
    // Bytes >= 0x80 sort after every ASCII byte, DEL included.
    {"NonAscii",
     json{{"\U0001F600", 1}, {"\u20AC", 2}, {"\u00E9", 3}, {"\x7F", 4}, {"~", 5}, {"z", 6}},
     "{\"z\":6,\"~\":5,\"\x7F\":4,\"\u00E9\":3,\"\u20AC\":2,\"\U0001F600\":1}"},
    // Order is that of the written keys: a repaired key moves to where U+FFFD sorts.
    {"RepairedKeyMoves", json{{"\xFF", 1}, {"\U0001F600", 2}}, "{\"\uFFFD\":1,\"\U0001F600\":2}"},
    {"RepairedKeyAmongValid", json{{"\xC3", 1}, {"\u00E9", 2}, {"z", 3}},
     "{\"z\":3,\"\u00E9\":2,\"\uFFFD\":1}"},
    // Distinct keys that repair to the same text are both kept, in their original order.
    {"RepairedKeysCollide", json{{"\xFF", 2}, {"\x80", 1}}, "{\"\uFFFD\":1,\"\uFFFD\":2}"},
};
INSTANTIATE_TEST_SUITE_P(KeyOrder, JsonEncode, ::testing::ValuesIn(kKeyOrder), CaseName);

// Integers must not pass through a double: 9007199254740993 is 2^53 + 1, which a double would
// round to ...992. Floats use the shortest digits that read back the same, in plain notation from
// 1e-6 up to but not including 1e21 and with an exponent outside that range. So
// 1.2345678901234568e20 is its 17 digits padded with four zeros, while 1e21 turns into 1e+21.
// Integral floats carry no ".0", negative zero loses its sign, and non-finite values, which JSON
// cannot express, become null.
const EncodeCase kNumbers[] = {
    {"IntZero", 0, "0"},
    {"IntNegative", -42, "-42"},
    {"IntBeyondDoubles", std::int64_t{9007199254740993}, "9007199254740993"},
    {"IntMin", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    {"UnsignedMax", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    {"FloatZero", 0.0, "0"},
    {"FloatNegativeZero", -0.0, "0"},
    {"FloatIntegral", 7.0, "7"},
    {"FloatNegativeIntegral", -7.0, "-7"},
    {"FloatTwoTo53", 9007199254740992.0, "9007199254740992"},
    {"OneAndHalf", 1.5, "1.5"},
    {"OneTenth", 0.1, "0.1"},
    {"Fraction", 123.456, "123.456"},
    {"SmallFraction", 0.000123, "0.000123"},
    {"OneMillionth", 1e-6, "0.000001"},
    {"JustBelowOneMillionth", 9.99e-7, "9.99e-7"},
    {"OneTenMillionth", 1e-7, "1e-7"},
    {"NegativeSmall", -2.5e-8, "-2.5e-8"},
    {"TenTo20", 1e20, "100000000000000000000"},
    {"LongBelowTenTo21", 1.2345678901234568e20, "123456789012345680000"},
    {"TenTo21", 1e21, "1e+21"},
    {"LargeWithFraction", 1.2345e30, "1.2345e+30"},
    {"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"SmallestSubnormal", 5e-324, "5e-324"},
    {"Infinity", std::numeric_limits<double>::infinity(), "null"},
    {"NegativeInfinity", -std::numeric_limits<double>::infinity(), "null"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
};
INSTANTIATE_TEST_SUITE_P(Numbers, JsonEncode, ::testing::ValuesIn(kNumbers), CaseName);

// ---------------------------------------------------------------------------------------------
// Strings: each case is checked as a string value, as an object key and with ValidUtf8.

struct TextCase {
  const char* name;
  std::string text;     // raw bytes
  std::string written;  // the JSON string, quotes included
  bool valid;           // whether `text` is well-formed UTF-8
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class JsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonText, AsValue) { EXPECT_EQ(EncodeJson(json(GetParam().text)), GetParam().written); }

// Keys must get the same escapes and repair as values, so the expected text is reused with ":0"
// after it. The object has a single entry, which keeps key order out of this check.
TEST_P(JsonText, AsKey) {
  json object = json::object();
  object[GetParam().text] = 0;
  EXPECT_EQ(EncodeJson(object), "{" + GetParam().written + ":0}");
}

// Only the encoding is judged here, not whether the text needs escapes: a NUL or a quote is valid,
// a lone C3 is not.
TEST_P(JsonText, Validity) { EXPECT_EQ(ValidUtf8(GetParam().text), GetParam().valid); }

const TextCase kEscapes[] = {
    {"Plain", "a b/c", R"("a b/c")", true},
    {"Quote", "a\"b", R"("a\"b")", true},
    {"Backslash", "a\\b", R"("a\\b")", true},
    {"ShortControls", "\b\f\n\r\t", R"("\b\f\n\r\t")", true},
    {"Nul", "\0"s, R"("\u0000")", true},
    {"OtherControls", "\x01\x0B\x1A\x1F", R"("\u0001\u000b\u001a\u001f")", true},
    {"HtmlSignificant", "<a>&", R"("\u003ca\u003e\u0026")", true},
    {"Delete", "\x7F", "\"\x7F\"", true},
    {"LineSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")", true},
    {"NextToLineSeparators", "\u2027\u202A", "\"\u2027\u202A\"", true},
    {"EscapesBetweenText", "x\u00E9\"\u20AC\n", "\"x\u00E9\\\"\u20AC\\n\"", true},
    {"SequenceBoundaries", "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF",
     "\"\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF\"", true},
    {"ReplacementCharacter", "\uFFFD", "\"\uFFFD\"", true},
};
INSTANTIATE_TEST_SUITE_P(Escapes, JsonText, ::testing::ValuesIn(kEscapes), CaseName);

// The number of U+FFFD matters as much as their presence. A cut-off but so far valid sequence is
// replaced once: E2 82 followed by z gives one replacement and then z, which must not be
// swallowed. When the second byte is already impossible, each byte is replaced by itself: after E0
// the byte 80 would be overlong, so E0 80 AF gives three, and ED A0 80, a surrogate, also gives
// three.
const TextCase kInvalidUtf8[] = {
    {"LoneLead", "\xC3", "\"\uFFFD\"", false},
    {"LoneLeadAfterText", "a\xC3", "\"a\uFFFD\"", false},
    {"TruncatedThreeByte", "\xE2\x82z", "\"\uFFFDz\"", false},
    {"TruncatedFourByte", "\xF0\x9F\x98", "\"\uFFFD\"", false},
    {"TruncatedThenSequence", "\xE2\x82\u00E9", "\"\uFFFD\u00E9\"", false},
    {"TruncatedThenEscape", "\xE2\x82\n", "\"\uFFFD\\n\"", false},
    {"LoneContinuation", "\x80", "\"\uFFFD\"", false},
    {"ContinuationsAfterSequence", "\u00E9\x80\xBF", "\"\u00E9\uFFFD\uFFFD\"", false},
    {"ByteFF", "\xFF", "\"\uFFFD\"", false},
    {"ByteF5", "\xF5\x80\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\"", false},
    {"OverlongTwoByte", "\xC0\xAF", "\"\uFFFD\uFFFD\"", false},
    {"OverlongC1", "\xC1\xBF", "\"\uFFFD\uFFFD\"", false},
    {"OverlongThreeByte", "\xE0\x80\xAF", "\"\uFFFD\uFFFD\uFFFD\"", false},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", "\"\uFFFD\uFFFD\uFFFD\uFFFD\"", false},
    {"Surrogate", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\"", false},
    {"AboveMax", "\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\"", false},
    {"InvalidThenQuote", "\xFF\"", "\"\uFFFD\\\"\"", false},
    {"InvalidAmongValid", "<\xFE\u2028\xC3\xA9", "\"\\u003c\uFFFD\\u2028\u00E9\"", false},
};
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, JsonText, ::testing::ValuesIn(kInvalidUtf8), CaseName);

// ---------------------------------------------------------------------------------------------
// Round trips of random values through nlohmann's reader.

using testing::RandomJson;
using testing::SameJson;

TEST(JsonWriterRoundTrip, RandomValuesReadBackRepaired) {
  // A fixed seed makes a failure repeatable.
  RandomJson random(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Writing can change a value, since invalid bytes become U+FFFD, so the helper also returns
    // what the text must read back as; comparing with value itself would fail on repaired strings.
    const auto [value, expected] = random.Value(4);
    const std::string text = EncodeJson(value);
    json back;
    ASSERT_NO_THROW(back = json::parse(text)) << text;
    ASSERT_TRUE(SameJson(expected, back)) << text;
  }
}

// Arbitrary bytes: the output always reads back (so it is valid JSON and UTF-8), strings
// that were valid read back unchanged, and writing what was read gives the same bytes.
TEST(JsonWriterRoundTrip, RandomBytesGiveValidText) {
  RandomJson random(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string key = random.Bytes();
    const std::string value = random.Bytes();
    // A braced list holding one pair that starts with a string becomes an object in nlohmann's
    // library, here {key: value}, not an array.
    const json object{{key, value}};
    const std::string text = EncodeJson(object);
    json back;
    // The raw key may hold control or invalid bytes, so it is printed in escaped form.
    ASSERT_NO_THROW(back = json::parse(text)) << ::testing::PrintToString(key);
    // An invalid key reads back repaired and so cannot equal the original; the same goes for the
    // value below.
    if (ValidUtf8(key)) {
      EXPECT_EQ(back.begin().key(), key);
    }
    if (ValidUtf8(value)) {
      EXPECT_EQ(back.begin().value(), value);
    }
    // Once repaired, a string is valid, so a second pass has nothing left to change.
    EXPECT_EQ(EncodeJson(back), text);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(JsonWriter, VeryDeepValueIsWritten) {
  // Deep enough that a writer using one call frame per level would risk running out of stack.
  constexpr int kDepth = 100000;
  json root = json::array();
  // The pointer stays good because a container gets just one child, and only the newest container
  // is ever added to; nothing moves after its address is taken.
  json* innermost = &root;
  std::string open = "[";
  std::string close = "]";
  for (int i = 1; i < kDepth; ++i) {
    // Odd levels are objects and even ones arrays, starting from the root array at level 0. With a
    // depth of 3 the result would be [{"a":[]}].
    const bool array = i % 2 == 0;
    if (innermost->is_array()) {
      innermost->push_back(array ? json::array() : json::object());
      innermost = &innermost->back();
    } else {
      // The key belongs to the enclosing object, so it has to be added before the child's own
      // opening bracket.
      open += "\"a\":";
      innermost = &((*innermost)["a"] = array ? json::array() : json::object());
    }
    open += array ? "[" : "{";
    close += array ? "]" : "}";
  }
  // Closers were collected from the outside in, but the text needs the innermost first.
  std::reverse(close.begin(), close.end());
  EXPECT_EQ(EncodeJson(root), open + close);
}

}  // namespace
}  // namespace qel::lsp
