// The token table: ordered rows of {anchored pattern, type names}. This is
// the definition of what a token is; everything else in the lexer follows it.
#include <re2/re2.h>
#include <array>
#include <cstdlib>
#include <initializer_list>

#include "lexer/lexer.hpp"
#include "lexer/rows.hpp"

namespace qel::lexer {
namespace {

using T = TokenType;

struct RowSpec {
  const char* pattern;
  std::initializer_list<TokenType> types;
};

// Tried in this order; the first row that matches wins. Reserved words win
// over identifiers only because their rows come first.
const RowSpec kRows[] = {
    {R"(^//.*)", {T::COMMENT}},
    {R"(^@[a-zA-Z_]\w*)", {T::DIRECTIVE}},
    {R"(^'[^\']*')", {T::STRING, T::VALUE, T::PRIMITIVE, T::EXPR}},
    {R"(^"[^\"]*")", {T::STRING, T::VALUE, T::PRIMITIVE, T::EXPR}},
    {R"(^[0-9]+(\.[0-9]+)?)", {T::NUMERIC, T::VALUE, T::PRIMITIVE, T::EXPR}},
    {R"(^(true|false)\b)", {T::BOOLEAN, T::VALUE, T::PRIMITIVE, T::EXPR}},
    {R"(^(null|nil|empty)\b)", {T::NULLISH, T::VALUE, T::EXPR}},
    {R"(^(listener|if|else|then|end|and|or|not|accept|drop|append|remove|new|return|fn|for|while|break|as|goto)\b)",
     {T::KEYWORD}},
    {R"(^(global)\b)", {T::KEYWORD, T::MODIFIER}},
    {R"(^(public|protected|private|local|final)\b)", {T::MODIFIER}},
    {R"(^(int|float|string|bool)\b)", {T::TYPE}},
    {R"(^(ptr)\b)", {T::TYPE_MODIFIER}},
    {R"(^[a-zA-Z_][a-zA-Z0-9_]*)", {T::IDENT, T::EXPR}},
    {R"(^(>=|<=|==|!=|>|<))", {T::OPERATOR, T::LOGICAL}},
    {R"(^(\+=|-=|\*=|/=|%=|\+\+|--|=))", {T::OPERATOR, T::ASSIGNMENT}},
    {R"(^(\+|-|\*|/|%))", {T::OPERATOR, T::ARITHMETIC}},
    {R"(^\()", {T::C_BRACKET_OPEN}},
    {R"(^\))", {T::C_BRACKET_CLOSE}},
    {R"(^\{)", {T::P_BRACKET_OPEN}},
    {R"(^\})", {T::P_BRACKET_CLOSE}},
    {R"(^\[)", {T::S_BRACKET_OPEN}},
    {R"(^\])", {T::S_BRACKET_CLOSE}},
    {R"(^\.)", {T::DOT}},
};
static_assert(std::size(kRows) == rows::kRowCount);

constexpr std::array<std::string_view, kTokenTypeCount> kTypeNames = {
#define QEL_NAME_ENTRY(name) #name,
    QEL_TOKEN_TYPES(QEL_NAME_ENTRY)
#undef QEL_NAME_ENTRY
};

std::vector<TokenDef> buildTable() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // one byte, one character
  options.set_longest_match(false);                    // leftmost-first alternation
  options.set_log_errors(false);
  std::vector<TokenDef> table;
  table.reserve(std::size(kRows));
  for (const RowSpec& row : kRows) {
    TokenDef def;
    def.PatternText = row.pattern;
    auto re = std::make_shared<const RE2>(row.pattern, options);
    if (!re->ok()) std::abort();  // the table is fixed; a bad row is a build fault
    def.Pattern = std::move(re);
    for (TokenType type : row.types) {
      def.Types.emplace_back(tokenTypeName(type));
      def.Mask |= typeBit(type);
    }
    table.push_back(std::move(def));
  }
  return table;
}

}  // namespace

std::string_view tokenTypeName(TokenType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

const std::vector<TokenDef>& tokenDefinitions() {
  static const std::vector<TokenDef> table = buildTable();
  return table;
}

RowMatch matchTokenByTable(std::string_view rest) {
  const re2::StringPiece text(rest.data(), rest.size());
  const auto& table = tokenDefinitions();
  for (std::size_t row = 0; row < table.size(); ++row) {
    re2::StringPiece match;
    if (table[row].Pattern->Match(text, 0, text.size(), RE2::ANCHOR_START, &match, 1)) {
      return {static_cast<int>(row), match.size()};
    }
  }
  return {};
}

}  // namespace qel::lexer
