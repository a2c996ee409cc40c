// The lexer's fast matcher against the token table's regular expressions: the
// table defines what a token is, so the two must agree on every input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lexer/lexer.hpp"

namespace qel::lexer {
namespace {

::testing::AssertionResult sameMatch(std::string_view text) {
  RowMatch fast = matchToken(text);
  RowMatch table = matchTokenByTable(text);
  // A negative row means no match, and the length then carries no meaning, so it is compared only
  // when a row was found.
  if (fast.Row == table.Row && (fast.Row < 0 || fast.Length == table.Length)) {
    return ::testing::AssertionSuccess();
  }
  std::string shown;
  // Unsigned, so that bytes from 0x80 stay positive: 0xFF prints as \xFF and not as a
  // sign-extended FFFFFFFF. At most 40 bytes are shown, which keeps failures on long suffixes
  // readable.
  for (unsigned char c : text.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
    } else {
      // Needs five bytes: the backslash, the x, two hex digits and the NUL.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      shown += buf;
    }
  }
  return ::testing::AssertionFailure()
         << "on \"" << shown << "\": fast row " << fast.Row << " length " << fast.Length
         << ", table row " << table.Row << " length " << table.Length;
}

// Every suffix of `text` is a position the lexer may stand at.
void checkAllSuffixes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A failed ASSERT leaves only this helper, so a caller that loops must check HasFatalFailure
    // itself.
    ASSERT_TRUE(sameMatch(text.substr(i)));
  }
}

TEST(MatcherAgreesWithTable, AllOneAndTwoByteTexts) {
  // Exhaustive: 256 one-byte texts and 65,536 two-byte ones.
  std::string text(2, '\0');
  for (int a = 0; a < 256; ++a) {
    text[0] = static_cast<char>(a);
    ASSERT_TRUE(sameMatch(text.substr(0, 1)));
    for (int b = 0; b < 256; ++b) {
      text[1] = static_cast<char>(b);
      ASSERT_TRUE(sameMatch(text));
    }
  }
}

// The bytes that decide tokens, plus representatives of everything else; the
// array's terminating NUL is one of them.
const char kAlphabetBytes[] = "aizAZ_09.'\"/@=!<>+-*%(){}[] \t\r\n\f,;\x80\xC3\xFF";
// Built with an explicit size, since construction from a pointer would stop at the NUL and drop
// it.
const std::string kAlphabet(kAlphabetBytes, sizeof kAlphabetBytes);

// The 38 bytes give 38 * 38 * 38 = 54,872 texts, where all 256 values would give over 16 million.
TEST(MatcherAgreesWithTable, AllThreeByteTextsOverDecidingBytes) {
  std::string text(3, '\0');
  for (char a : kAlphabet)
    for (char b : kAlphabet)
      for (char c : kAlphabet) {
        text = {a, b, c};
        ASSERT_TRUE(sameMatch(text));
      }
}

// Random texts built from fragments of real scripts and random bytes.
TEST(MatcherAgreesWithTable, RandomTexts) {
  // Holds near misses beside the real words, such as "iff", "endx", "ptrs" and "@9". Pieces are
  // joined without separators, so "if" and "x1" meet as one identifier and two "/" start a
  // comment.
  const std::vector<std::string> fragments = {
      "listener", "global", "if",     "iff",     "then",   "else",   "end",       "endx",
      "true",     "false",  "nil",    "null",    "empty",  "public", "protected", "private",
      "local",    "final",  "int",    "float",   "string", "bool",   "ptr",       "ptrs",
      "accept",   "drop",   "append", "remove",  "new",    "return", "fn",        "for",
      "while",    "break",  "as",     "goto",    "and",    "or",     "not",       "conn",
      "ip",       "x1",     "_",      "@listen", "@",      "@9",     "//",        "/",
      "'",        "\"",     "1",      "12.5",    "3.",     ".",      "==",        "=",
      "!",        "!=",     ">=",     "<=",      ">",      "<",      "+",         "++",
      "+=",       "-",      "--",     "-=",      "*",      "*=",     "%",         "%=",
      "/=",       " ",      "\n",     "\t",      "\r",     "(",      ")",         "{",
      "}",        "[",      "]",      "\xC3\xA9"};
  // The standard fixes this generator's output, and plain remainders are used instead of a
  // distribution, whose results differ between libraries. The same texts are thus tested on every
  // platform.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
      // About one piece in five is an arbitrary byte, which breaks up fragments and brings in NULs
      // and high bytes.
      if (rng() % 5 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += fragments[rng() % fragments.size()];
      }
    }
    checkAllSuffixes(text);
    // Stops at the first bad text; otherwise later rounds would bury it under further failures.
    if (HasFatalFailure()) return;
  }
}

// A script with directives, a comment, strings and member access, so that suffixes also start
// inside words, strings and the comment.
TEST(MatcherAgreesWithTable, ExampleScripts) {
  checkAllSuffixes(
      "@listen 9000\n@type \"edge\"\nglobal seen = new List()\n"
      "listener Gate(conn) {\n  // block one host\n  if conn.ip == '10.0.0.1' then drop\n"
      "  else if conn.port >= 1024 then seen append conn.ip accept end\n}\n");
}

}  // namespace
}  // namespace qel::lexer
