// The lexer: whitespace skipping, positions counted on demand, and the
// packed token list.
#include "lexer/lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "lexer/rows.hpp"

namespace qel::lexer {
namespace {

static_assert(sizeof(PackedToken) <= 16, "a packed token stays within two words");

// An unmatched byte is reported as the character with that code point
// (U+0000 to U+00FF) written in UTF-8: one byte below 0x80, two from 0x80 up.
struct Latin1Utf8 {
  std::array<std::array<char, 2>, 256> bytes{};
  constexpr Latin1Utf8() {
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80) {
        bytes[b][0] = static_cast<char>(b);
      } else {
        bytes[b][0] = static_cast<char>(0xC0 | (b >> 6));
        bytes[b][1] = static_cast<char>(0x80 | (b & 0x3F));
      }
    }
  }
  std::string_view of(unsigned char b) const { return {bytes[b].data(), b < 0x80 ? 1u : 2u}; }
};
constexpr Latin1Utf8 kLatin1Utf8;

// The bytes skipped between tokens; every other byte starts one.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Token makeToken(std::string_view source, const PackedToken& packed, Position at) {
  Token tok;
  if (packed.IsEnd()) return tok;
  tok.Value = tokenText(source, packed);
  if (packed.Row == kInvalidRow) {
    tok.Invalid = true;
  } else {
    const TokenDef& def = tokenDefinitions()[packed.Row];
    tok.Types = def.Types;
    tok.Mask = def.Mask;
  }
  tok.Line = at.Line;
  tok.Column = at.Column;
  return tok;
}

// The line and column of the byte at `offset` of `text`, counted from `from`,
// a byte at or before it whose position is `at`. Takes time in the distance.
Position positionAfter(std::string_view text, std::size_t from, Position at, std::size_t offset) {
  const char* p = text.data() + from;
  const char* const end = text.data() + offset;
  const char* lastLineFeed = nullptr;
  while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
    ++at.Line;
    lastLineFeed = p++;
  }
  // Only the bytes after the last line feed count towards the column.
  at.Column =
      lastLineFeed ? end - lastLineFeed : at.Column + static_cast<std::int64_t>(offset - from);
  return at;
}

}  // namespace

bool Token::HasType(std::string_view typ) const {
  for (const std::string& t : Types) {
    if (t == typ) return true;
  }
  return false;
}

std::string_view tokenText(std::string_view source, const PackedToken& token) {
  if (token.IsEnd()) return {};
  if (token.Row == kInvalidRow) {
    return kLatin1Utf8.of(static_cast<unsigned char>(source[token.Offset]));
  }
  const std::string_view rest = source.substr(token.Offset);
  if (token.Length == PackedToken::kLongToken) return rest.substr(0, matchToken(rest).Length);
  return rest.substr(0, token.Length);
}

std::span<const std::string> rowTypes(std::uint8_t row) {
  if (row >= rows::kRowCount) return {};
  return tokenDefinitions()[row].Types;
}

TypeMask rowMask(std::uint8_t row) {
  static const std::array<TypeMask, 256> masks = [] {
    std::array<TypeMask, 256> m{};
    for (int row = 0; row < rows::kRowCount; ++row) m[row] = tokenDefinitions()[row].Mask;
    return m;
  }();
  return masks[row];
}

Token TokenList::operator[](std::size_t i) const {
  return makeToken(source_, tokens_[i], positionOf(tokens_[i].Offset));
}

Position TokenList::positionOf(std::size_t offset) const { return lines_.at(offset); }

PackedToken Lexer::scan() {
  const std::size_t n = source_.size();
  while (pos_ < n && isSpace(source_[pos_])) ++pos_;
  if (pos_ >= n) return PackedToken{};

  PackedToken tok;
  tok.Offset = pos_;
  const RowMatch m = matchToken({source_.data() + pos_, n - pos_});
  if (m.Row >= 0) {
    tok.Row = static_cast<std::uint8_t>(m.Row);
    tok.Length = m.Length < PackedToken::kLongToken ? static_cast<std::uint32_t>(m.Length)
                                                    : PackedToken::kLongToken;
    pos_ += m.Length;
  } else {
    tok.Row = kInvalidRow;
    tok.Length = 1;
    pos_ += 1;
  }
  return tok;
}

Position Lexer::PositionOf(std::size_t offset) const {
  if (offset >= countedTo_) return positionAfter(source_, countedTo_, counted_, offset);
  return positionAfter(source_, 0, Position{1, 1}, offset);
}

Token Lexer::NextToken() {
  // Counted up to the end of the last token, then through the whitespace as
  // it is skipped, so the bytes between tokens are looked at once.
  Position at = counted_;
  if (countedTo_ < pos_) at = positionAfter(source_, countedTo_, counted_, pos_);
  const std::size_t n = source_.size();
  for (; pos_ < n; ++pos_) {
    const char c = source_[pos_];
    if (c == '\n') {
      ++at.Line;
      at.Column = 1;
    } else if (isSpace(c)) {
      ++at.Column;
    } else {
      break;
    }
  }
  counted_ = at;
  countedTo_ = pos_;
  if (pos_ >= n) return Token{};

  const std::string_view rest(source_.data() + pos_, n - pos_);
  Token tok;
  tok.Line = at.Line;
  tok.Column = at.Column;
  const RowMatch m = matchToken(rest);
  if (m.Row >= 0) {
    const TokenDef& def = tokenDefinitions()[static_cast<std::size_t>(m.Row)];
    tok.Value = rest.substr(0, m.Length);
    tok.Types = def.Types;
    tok.Mask = def.Mask;
    pos_ += m.Length;
  } else {
    tok.Value = kLatin1Utf8.of(static_cast<unsigned char>(rest[0]));
    tok.Invalid = true;
    pos_ += 1;
  }
  return tok;
}

PackedToken Lexer::NextPacked() {
  for (;;) {
    const PackedToken tok = scan();
    if (tok.Row != rows::kComment) return tok;
  }
}

TokenList Lexer::Compile() {
  TokenList list;
  list.source_ = source_;
  // Scripts run at about one token per five or six bytes; reserving close to
  // that saves most of the copying that growing a large list costs.
  list.tokens_.reserve((source_.size() - pos_) / 6 + 8);
  for (PackedToken tok = NextPacked(); !tok.IsEnd(); tok = NextPacked()) {
    list.tokens_.push_back(tok);
  }
  list.lines_ = LineIndex(source_);
  return list;
}

}  // namespace qel::lexer
