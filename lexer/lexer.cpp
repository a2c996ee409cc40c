// The lexer: whitespace skipping, position counting and the token list.
#include "lexer/lexer.hpp"

#include <array>
#include <cstring>

namespace qel::lexer {
namespace {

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

}  // namespace

bool Token::HasType(std::string_view typ) const {
  for (const std::string& t : Types) {
    if (t == typ) return true;
  }
  return false;
}

void Lexer::ClearWhitespaces() {
  const std::int64_t n = static_cast<std::int64_t>(source_.size());
  while (pos_ < n) {
    const char c = source_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++col_;
    } else if (c == '\n') {
      ++line_;
      col_ = 1;
    } else {
      return;
    }
    ++pos_;
  }
}

void Lexer::advance(std::size_t n) {
  const char* begin = source_.data() + pos_;
  const char* end = begin + n;
  // Only the bytes after the last line feed count towards the column.
  const char* lastNl = nullptr;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p) {
    ++line_;
    lastNl = p;
  }
  if (lastNl) {
    col_ = 1 + (end - lastNl - 1);
  } else {
    col_ += static_cast<std::int64_t>(n);
  }
  pos_ += static_cast<std::int64_t>(n);
}

Token Lexer::NextToken() {
  ClearWhitespaces();
  if (pos_ >= static_cast<std::int64_t>(source_.size())) return Token{};

  const std::string_view rest = source_.substr(static_cast<std::size_t>(pos_));
  Token tok;
  tok.Line = line_;
  tok.Column = col_;
  const RowMatch m = matchToken(rest);
  if (m.Row >= 0) {
    const TokenDef& def = tokenDefinitions()[static_cast<std::size_t>(m.Row)];
    tok.Value = rest.substr(0, m.Length);
    tok.Types = def.Types;
    tok.Mask = def.Mask;
    advance(m.Length);
  } else {
    tok.Value = kLatin1Utf8.of(static_cast<unsigned char>(rest[0]));
    tok.Invalid = true;
    advance(1);
  }
  return tok;
}

Array<Token> Lexer::Compile() {
  Array<Token> tokens;
  // Scripts run at about one token per five bytes; reserving close to that
  // saves most of the copying that growing a large list costs.
  tokens.reserve((source_.size() - static_cast<std::size_t>(pos_)) / 6 + 8);
  for (;;) {
    Token tok = NextToken();
    if (tok.IsEmpty()) return tokens;
    if (tok.HasType(TokenType::COMMENT)) continue;
    tokens.push_back(tok);
  }
}

}  // namespace qel::lexer
