// Row numbers of the token table, for code that must name a row. Internal to
// the lexer; the table itself is in token_table.cpp.
#pragma once

namespace qel::lexer::rows {

enum : int {
  kComment = 0,
  kDirective = 1,
  kSingleQuoted = 2,
  kDoubleQuoted = 3,
  kNumber = 4,
  // Rows 5 to 11 are reserved words, each an alternation of words ending in \b.
  kFirstWordRow = 5,
  kLastWordRow = 11,
  kIdent = 12,
  kLogical = 13,
  kAssignment = 14,
  kArithmetic = 15,
  kParenOpen = 16,
  kParenClose = 17,
  kBraceOpen = 18,
  kBraceClose = 19,
  kSquareOpen = 20,
  kSquareClose = 21,
  kDot = 22,
  kRowCount = 23,
};

}  // namespace qel::lexer::rows
