// Escaping control characters in text shown on a terminal or in a journal,
// and text written as a JSON string.
#include "stdlib/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::stdlib {
namespace {

TEST(EscapeControls, OnlyControlsAndInvalidBytesChange) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain text, 'quoted' \\ and all", "plain text, 'quoted' \\ and all"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "c1 csi",
       "\\xc2\\x9bc1 csi"},
      {"\xc2\xa0nbsp kept", "\xc2\xa0nbsp kept"},
      {"raw \x9b byte", "raw \\x9b byte"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past max \xf4\x90\x80\x80", "past max \\xf4\\x90\\x80\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const Row& row : rows) EXPECT_EQ(EscapeControls(row.in), row.out) << row.in;
}

// Decision lines in JSON carry fault texts, which may hold anything: every
// result must be one valid JSON string on one line.
TEST(AppendJsonString, EscapesWhatJsonAndTerminalsNeed) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", "\"\""},
      {"VM Panic: add", "\"VM Panic: add\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("nul\0\x1b[31m", 9), "\"nul\\u0000\\u001b[31m\""},
      {"del\x7f \xc2\x85", "\"del\\u007f \\u0085\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 /",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 /\""},
      {"raw \x9b overlong \xc0\xaf", "\"raw \\ufffd overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80 past \xf4\x90\x80\x80",
       "\"surrogate \\ufffd\\ufffd\\ufffd past "
       "\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
  };
  for (const Row& row : rows) {
    std::string out = "prefix:";
    AppendJsonString(out, row.in);
    EXPECT_EQ(out, "prefix:" + row.out) << row.in;
  }
}

}  // namespace
}  // namespace qel::stdlib
