// Escaping control characters in text shown on a terminal or in a journal.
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

}  // namespace
}  // namespace qel::stdlib
