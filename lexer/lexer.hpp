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

#include "lexer/line_index.hpp"

namespace re2 {
class RE2;
}

namespace qel::lexer {

// The token type names, in one list so the enum and the texts cannot drift.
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

#define QEL_COUNT_ENTRY(name) +1
inline constexpr std::size_t kTokenTypeCount = 0 QEL_TOKEN_TYPES(QEL_COUNT_ENTRY);
#undef QEL_COUNT_ENTRY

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

// The row of a packed token that no row of the table matched (a one-byte
// invalid token), and the row of the end token.
inline constexpr std::uint8_t kInvalidRow = 0xFE;
inline constexpr std::uint8_t kEndRow = 0xFF;

// A token as lists and the parser keep it: where it is in the source text and
// which row of the token table matched, in a fraction of a Token's size. The
// text, the type names and the position are found again from these (see
// tokenText, rowTypes, rowMask and TokenList::positionOf).
struct PackedToken {
  // A token of 4 GiB or more keeps this length and is measured again when read.
  static constexpr std::uint32_t kLongToken = 0xFFFFFFFF;

  std::size_t Offset = 0;    // of its first byte in the source text
  std::uint32_t Length = 0;  // in bytes of the source text (1 for an invalid byte)
  std::uint8_t Row = kEndRow;

  bool IsEnd() const { return Row == kEndRow; }
};

// One row of the token table.
struct TokenDef {
  std::shared_ptr<const re2::RE2> Pattern;  // Latin-1, so every byte is one character
  std::string PatternText;                  // the pattern as written in the table
  std::vector<std::string> Types;
  TypeMask Mask = 0;
};

// The rows of the token table, in the order they are tried. Built and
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

// The token's `Value` (see Token): its bytes in `source`, the UTF-8 form of an
// invalid byte, or empty for the end token. `source` is the text it was lexed from.
std::string_view tokenText(std::string_view source, const PackedToken& token);
// The type names of a row, as Token::Types gives them (empty for kInvalidRow
// and kEndRow), and the same set as a mask. Safe from any thread.
std::span<const std::string> rowTypes(std::uint8_t row);
TypeMask rowMask(std::uint8_t row);

// The tokens of a source text with comments left out, as Lexer::Compile gives
// them: each kept packed and rebuilt as a Token when read, its position found
// in an index of line starts. Views the source text, which must outlive it.
// Reading from several threads at once is safe.
class TokenList {
 public:
  class Iterator {
   public:
    using value_type = Token;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const TokenList* list, std::size_t index) : list_(list), index_(index) {}
    Token operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    const TokenList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  TokenList() = default;

  std::size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  // The i-th token in full (i < size()).
  Token operator[](std::size_t i) const;
  Token front() const { return (*this)[0]; }
  Token back() const { return (*this)[size() - 1]; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  // The tokens as kept, in order.
  std::span<const PackedToken> packed() const { return tokens_; }
  std::string_view source() const { return source_; }
  // The position of the byte at `offset` of the source (offset <= source size).
  Position positionOf(std::size_t offset) const;

 private:
  friend class Lexer;

  std::string_view source_;
  std::vector<PackedToken> tokens_;
  LineIndex lines_;
};

// Scanning state over one source text. The text is not copied: it must outlive
// the lexer and every token taken from it. One lexer belongs to one thread.
//
// Positions are counted only when asked for, from the last one counted, so
// reading packed tokens costs nothing for the lines it passes.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // The next token, or the empty token when only whitespace is left.
  Token NextToken();
  // Every remaining token, comments left out. A second call returns an empty list.
  TokenList Compile();
  // The next token that is not a comment, packed; the end token (IsEnd) when
  // only whitespace and comments are left, and again on every later call.
  PackedToken NextPacked();
  // The position of the byte at `offset` of the source (offset <= source size).
  Position PositionOf(std::size_t offset) const;

  std::int64_t pos() const { return static_cast<std::int64_t>(pos_); }
  std::int64_t line() const { return PositionOf(pos_).Line; }
  std::int64_t col() const { return PositionOf(pos_).Column; }

 private:
  // Skips whitespace; the next token, comments included.
  PackedToken scan();

  std::string_view source_;
  std::size_t pos_ = 0;
  // The last position counted: the byte at `countedTo_` stands at `counted_`.
  std::size_t countedTo_ = 0;
  Position counted_{1, 1};
};

// A lexer over `source`, at line 1, column 1.
inline Lexer NewLexer(std::string_view source) { return Lexer(source); }

}  // namespace qel::lexer
