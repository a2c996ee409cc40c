// Tokens of a qel script and the table-driven lexer that produces them.
//
// A token is whatever the first matching row of `tokenDefinitions` matches at
// the current position; a byte that no row matches becomes a one-byte invalid
// token. The lexer never fails: the parser reports what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qel::lexer {

// The lexer's ordered list type.
template <class T>
using Array = std::vector<T>;

// The 25 token type names, in one list so the enum and the texts cannot drift.
#define QEL_TOKEN_TYPES(X) \
  X(COMMENT)               \
  X(DIRECTIVE)             \
  X(STRING)                \
  X(VALUE)                 \
  X(PRIMITIVE)             \
  X(EXPR)                  \
  X(NUMERIC)               \
  X(BOOLEAN)               \
  X(NULLISH)               \
  X(KEYWORD)               \
  X(MODIFIER)              \
  X(TYPE)                  \
  X(TYPE_MODIFIER)         \
  X(IDENT)                 \
  X(OPERATOR)              \
  X(LOGICAL)               \
  X(ASSIGNMENT)            \
  X(ARITHMETIC)            \
  X(C_BRACKET_OPEN)        \
  X(C_BRACKET_CLOSE)       \
  X(P_BRACKET_OPEN)        \
  X(P_BRACKET_CLOSE)       \
  X(S_BRACKET_OPEN)        \
  X(S_BRACKET_CLOSE)       \
  X(DOT)

enum class TokenType : std::uint8_t {
#define QEL_ENUM_ENTRY(name) name,
  QEL_TOKEN_TYPES(QEL_ENUM_ENTRY)
#undef QEL_ENUM_ENTRY
};

inline constexpr std::size_t kTokenTypeCount = 25;

// The exact text of a type name ("IDENT", "C_BRACKET_OPEN", ...).
std::string_view tokenTypeName(TokenType type);

// A set of token types, one bit per type.
using TypeMask = std::uint32_t;
constexpr TypeMask typeBit(TokenType type) { return TypeMask{1} << static_cast<unsigned>(type); }

// One lexical token.
//
// `Value` views either the source text the token was lexed from or static
// storage (the UTF-8 form of an invalid byte), so a token is valid exactly as
// long as the source text it came from. `Types` views the token table's own
// list for the row that matched; it is empty for invalid and empty tokens.
struct Token {
  std::string_view Value;
  std::span<const std::string> Types;
  bool Invalid = false;
  TypeMask Mask = 0;  // the same set as `Types`, for fast tests (kept here: no padding)
  std::int64_t Line = 0;
  std::int64_t Column = 0;

  // True when `typ` equals one of the token's type names (exact, case-sensitive).
  bool HasType(std::string_view typ) const;
  bool HasType(TokenType typ) const { return (Mask & typeBit(typ)) != 0; }
  // True for the empty token that stands for the end of the source.
  bool IsEmpty() const { return Value.empty() && !Invalid; }
};

// One row of the token table.
struct TokenDef {
  std::shared_ptr<const re2::RE2> Pattern;  // Latin-1, so every byte is one character
  std::string PatternText;                  // the pattern as written in the table
  std::vector<std::string> Types;
  TypeMask Mask = 0;
};

// The 23 rows of the token table, in the order they are tried. Built and
// compiled on first use (thread-safe), read-only afterwards; safe to read from
// any thread.
const std::vector<TokenDef>& tokenDefinitions();

// Which row of the table matches at the start of a text, and how many bytes.
struct RowMatch {
  int Row = -1;  // -1: no row matches
  std::size_t Length = 0;
};

// Tries the table's regular expressions in order on `rest`, anchored at its
// first byte. The reference definition of a token; `rest` must not be empty.
RowMatch matchTokenByTable(std::string_view rest);

// The same result as `matchTokenByTable`, computed without the regex engine.
// This is what `NextToken` uses; a differential test holds the two equal.
RowMatch matchToken(std::string_view rest);

// A word the token table reserves: a row of words (a pattern ^(w1|w2|...)\b)
// names it, so it lexes with that row's types instead of as an identifier.
struct ReservedWord {
  std::string_view Word;
  int Row = -1;       // its row in tokenDefinitions()
  TypeMask Mask = 0;  // that row's types
};

// Every reserved word once, in table order (row by row, each row's words as
// its pattern lists them); a word two rows name belongs to the first, as in
// the table. Read out of the patterns on first use (thread-safe), read-only
// afterwards, safe to read from any thread.
const std::vector<ReservedWord>& ReservedWords();

// Scanning state over one source text. The text is not copied: it must outlive
// the lexer and every token taken from it. One lexer belongs to one thread.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // The next token, or the empty token when only whitespace is left.
  Token NextToken();
  // Every remaining token, comments left out. A second call returns an empty list.
  Array<Token> Compile();

  std::int64_t pos() const { return pos_; }
  std::int64_t line() const { return line_; }
  std::int64_t col() const { return col_; }

 private:
  void ClearWhitespaces();
  void advance(std::size_t n);

  std::string_view source_;
  std::int64_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t col_ = 1;
};

// A lexer over `source`, at line 1, column 1.
inline Lexer NewLexer(std::string_view source) { return Lexer(source); }

}  // namespace qel::lexer
