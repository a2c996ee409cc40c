// Decoding message bodies: whatever way a body takes, the result is nlohmann-json's reading
// of it, the body is left as it was, and ordinary messages take the fast way.
#include "lsp/json_reader.hpp"

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_values.hpp"

namespace qel::lsp {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Decodes `body` and compares with nlohmann-json's own reading: both refuse it, or both
// give values that are written alike (so doubles keep their sign and exact value, and
// integers and doubles stay apart).
::testing::AssertionResult DecodesLikeNlohmann(const std::string& body) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw, so a
  // refusal can be compared like a result.
  const json expected = json::parse(body, nullptr, false);
  std::string scratch = body;
  const json actual = DecodeJson(scratch);
  // The replace handler keeps dump from throwing on strings that are not valid UTF-8, which would
  // end the test before it could report a mismatch.
  auto show = [](const json& v) {
    return v.is_discarded() ? "(not JSON)"s
                            : v.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  if (scratch != body) return ::testing::AssertionFailure() << "the body was changed";
  // When both sides refuse the body there is nothing to write out, so the texts are compared only
  // if both gave a value.
  if (expected.is_discarded() != actual.is_discarded() ||
      (!expected.is_discarded() && show(expected) != show(actual))) {
    return ::testing::AssertionFailure()
           << "nlohmann-json reads " << show(expected) << ", decoded " << show(actual);
  }
  return ::testing::AssertionSuccess();
}

// Takes the body by value, so whatever the decoder does to its buffer stays out of the caller's
// string. The decoded value is dropped: only acceptance counts here.
bool TakesFastWay(std::string body) {
  json value;
  return DecodeJsonFast(body, value);
}

struct BodyCase {
  const char* name;
  std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within a suite, so the rows' names follow that.
std::string CaseName(const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; }

class Decode : public ::testing::TestWithParam<BodyCase> {};

TEST_P(Decode, AgreesWithNlohmann) { EXPECT_TRUE(DecodesLikeNlohmann(GetParam().body)); }

// These rows are also run by OrdinaryMessagesTakeTheFastWay, so a row added here must be one the
// fast way accepts, not just one that decodes.
const BodyCase kMessages[] = {
    {"Initialize",
     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"capabilities":{}}})"},
    {"DidChange",
     R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"file:///p.qel","version":2},"contentChanges":[{"text":"listener a {\n\taccept\n}\n// \u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\r"}]}})"},
    {"Completion",
     R"({"jsonrpc":"2.0","id":"7","method":"textDocument/completion","params":{"position":{"line":3,"character":5}}})"},
    {"RepeatedKeyKeepsLast", R"({"id":1,"id":2,"method":"a","method":"b"})"},
    {"RawUtf8", "{\"text\":\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"}"},
    {"EscapedNul", R"({"text":"a\u0000b"})"},
    {"SurrogatePair", R"(["\ud800\udc00","\uDBFF\uDFFF"])"},
    {"Whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n"},
    {"EmptyContainers", R"({"a":{},"b":[],"c":""})"},
    {"Atoms", "[true,false,null]"},
    {"Scalar", "\"just a text\""},
};
INSTANTIATE_TEST_SUITE_P(Messages, Decode, ::testing::ValuesIn(kMessages), CaseName);

// The rows sit on the edges where the number type changes: 9223372036854775807 is the last signed
// value, 18446744073709551615 the last unsigned one, and the next integer up becomes a double.
// Likewise "-0" reads as the integer 0 but "-0.0" as a double that keeps its sign. HalfSubnormal
// lies at about half the smallest subnormal, where rounding decides between that and zero.
const BodyCase kNumbers[] = {
    {"Zero", "0"},
    {"MinusZero", "-0"},
    {"MinusZeroFraction", "-0.0"},
    {"MinusZeroExponent", "-0e5"},
    {"IntegralDouble", "7.0"},
    {"Exponent", "1E+5"},
    {"LargestSigned", "9223372036854775807"},
    {"PastSigned", "9223372036854775808"},
    {"LargestUnsigned", "18446744073709551615"},
    {"PastUnsigned", "18446744073709551616"},
    {"SmallestSigned", "-9223372036854775808"},
    {"PastSmallestSigned", "-9223372036854775809"},
    {"ThirtyDigits", "123456789012345678901234567890"},
    {"MinusThirtyDigits", "-123456789012345678901234567890"},
    {"Underflow", "1e-400"},
    {"MinusUnderflow", "-1e-400"},
    {"Subnormal", "4.9e-324"},
    {"HalfSubnormal", "2.4703282292062327e-324"},
    {"Overflow", "1E400"},
    {"HugeExponent", "1e2147483648"},
    {"TinyExponent", "0.1e-2147483650"},
    {"LeadingZero", "01"},
    {"BareFraction", "1."},
    {"BareMinus", "-"},
    {"IdOfEachKind", R"([{"id":7},{"id":-7},{"id":7.5},{"id":1e21},{"id":1e-7}])"},
};
INSTANTIATE_TEST_SUITE_P(Numbers, Decode, ::testing::ValuesIn(kNumbers), CaseName);

// A row passes when both readers agree, so the table itself does not assert a refusal. Rows
// holding a NUL need the s suffix: built from a plain literal, "{}\0" would stop at the NUL and
// become "{}".
const BodyCase kMalformed[] = {
    {"Empty", ""},
    {"Blank", " \r\n"},
    {"TrailingComma", "[1,]"},
    {"TrailingMember", R"({"a":1,})"},
    {"TwoValues", "1 2"},
    {"ExtraClose", "[]]"},
    {"Unclosed", R"({"a":[1)"},
    {"CutInString", R"({"a":"bc)"},
    {"BadAtom", "tru"},
    {"SingleQuotes", "{'a':1}"},
    {"Comment", "// c\n{}"},
    {"LoneHighSurrogate", R"("\ud800")"},
    {"LoneLowSurrogate", R"("\udc00")"},
    {"BadEscape", R"("\x41")"},
    {"ShortUnicodeEscape", R"("\u12")"},
    {"RawTab", "\"\t\""},
    {"RawNewline", "\"\n\""},
    {"InvalidUtf8InString", "\"\xFF\""},
    {"OverlongInString", "\"\xC0\xAF\""},
    {"EncodedSurrogateInString", "\"\xED\xA0\x80\""},
    {"InvalidUtf8OutsideString", "[1,\xFF]"},
    {"NulAfterValue", "{}\0"s},
    {"NulInString", "\"a\0b\""s},
    {"NumberAsKey", "{1:2}"},
};
INSTANTIATE_TEST_SUITE_P(Malformed, Decode, ::testing::ValuesIn(kMalformed), CaseName);

// Agreement with nlohmann-json alone would not reveal a fast way that refused everything, since
// refused bodies still decode.
TEST(DecodeJson, OrdinaryMessagesTakeTheFastWay) {
  for (const BodyCase& c : kMessages) EXPECT_TRUE(TakesFastWay(c.body)) << c.name;
}

// Bodies the fast way refuses still decode, through nlohmann-json.
TEST(DecodeJson, RefusedBodiesStillDecode) {
  const std::string bigNumber = R"({"id":123456789012345678901234567890,"method":"x"})";
  // 5 << 20 is 5,242,880 letters; the 2 << 20 letters in LargeBodyBetweenSmallOnes are still
  // expected to take the fast way.
  const std::string hugeText = R"({"text":")" + std::string(5 << 20, 'a') + R"("})";
  for (const std::string* body : {&bigNumber, &hugeText}) {
    EXPECT_FALSE(TakesFastWay(*body)) << body->substr(0, 40);
    EXPECT_TRUE(DecodesLikeNlohmann(*body)) << body->substr(0, 40);
  }
}

// Nesting is bounded on both ways: up to the limit a body decodes, past it
// (by one level or by a million) it is refused, brackets in strings aside.
TEST(DecodeJson, NestingPastTheLimitIsRefused) {
  // Puts n arrays around inner: nested(2, "7") gives "[[7]]", while an empty inner leaves the
  // innermost array empty.
  auto nested = [](std::size_t n, std::string inner = "") {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  struct Row {
    std::string body;
    std::size_t nesting;
    bool decodes;
  };
  // The inner {"a":[1]} adds two levels, so limit - 1 around it makes limit + 1, while brackets
  // inside a string add none. The million open brackets are never closed, yet their depth must
  // still be counted in full. In the last row the escaped quote does not end the string, so the
  // depth stays 1.
  const Row rows[] = {
      {nested(kMaxJsonNesting), kMaxJsonNesting, true},
      {nested(kMaxJsonNesting - 1, R"("[[[[{{{{")"), kMaxJsonNesting - 1, true},
      {nested(kMaxJsonNesting + 1), kMaxJsonNesting + 1, false},
      {nested(kMaxJsonNesting - 1, R"({"a":[1]})"), kMaxJsonNesting + 1, false},
      {std::string(1'000'000, '['), 1'000'000, false},
      {R"(["\"[[["])", 1, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JsonNesting(row.body), row.nesting) << row.body.substr(0, 40);
    std::string body = row.body;
    EXPECT_EQ(!DecodeJson(body).is_discarded(), row.decodes) << row.body.substr(0, 40);
  }
}

// A body large enough for scratch space of its own, then small ones again.
TEST(DecodeJson, LargeBodyBetweenSmallOnes) {
  const std::string small = R"({"method":"initialize","id":1})";
  // In the raw string, \n is a backslash and a letter, so the long text ends in an escape to
  // decode.
  const std::string large = R"({"text":")" + std::string(2 << 20, 'x') + R"(\n"})";
  for (const std::string* body : {&small, &large, &small}) {
    EXPECT_TRUE(TakesFastWay(*body));
    EXPECT_TRUE(DecodesLikeNlohmann(*body));
  }
}

// Random values as text (raw and all-ASCII, with invalid bytes in strings left out), each
// also damaged at random: inserted, replaced or removed bytes, or cut short.
TEST(DecodeJson, RandomBodiesAgreeWithNlohmann) {
  testing::RandomJson random(1618);
  std::mt19937_64 rng(2718);
  // The last two bytes are never valid UTF-8 on their own.
  static const char kPieces[] = "{}[],:\"\\ \n-+.eE0123456789tfnu\x80\xFF";
  for (int i = 0; i < 4000; ++i) {
    const json value = random.Value(4).first;
    // An indent of -1 writes everything on one line, 1 spreads it over several, so whitespace
    // between tokens is covered too.
    std::string body =
        value.dump(rng() % 2 ? -1 : 1, ' ', rng() % 2 == 0, json::error_handler_t::ignore);
    ASSERT_TRUE(DecodesLikeNlohmann(body)) << body;
    // One to three damages, each applied to the result of the one before. The empty check protects
    // the modulo below: erasing the only byte of "7" leaves a size of 0.
    for (int damage = 1 + static_cast<int>(rng() % 3); damage > 0 && !body.empty(); --damage) {
      const std::size_t at = rng() % body.size();
      // The - 1 leaves out the literal's closing NUL.
      const char piece = kPieces[rng() % (sizeof kPieces - 1)];
      switch (rng() % 4) {
        case 0:
          body.insert(at, 1, piece);
          break;
        case 1:
          body[at] = piece;
          break;
        case 2:
          body.erase(at, 1);
          break;
        default:
          // at is below the size, so this removes at least one byte, and the whole body when at is
          // 0.
          body.resize(at);
          break;
      }
    }
    // Damaged text may still be valid JSON, so agreement is checked rather than refusal.
    ASSERT_TRUE(DecodesLikeNlohmann(body)) << ::testing::PrintToString(body);
  }
}

}  // namespace
}  // namespace qel::lsp
