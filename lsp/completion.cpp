// Completion: the same list everywhere in a document, made from the
// vocabularies the lexer, the bytecode and the parser define.
#include <algorithm>
#include <string>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "lexer/lexer.hpp"
#include "lsp/handler.hpp"
#include "parser/directives.hpp"

namespace qel::lsp {
namespace {

// Editors list items in the order given: declarations, conditions, actions,
// then the words reserved for later. The token table groups words by their
// token types instead.
constexpr std::string_view kKeywordOrder[] = {
    "listener", "global", "if",  "then",   "end", "else", "and",   "or",    "not", "accept", "drop",
    "append",   "remove", "new", "return", "fn",  "for",  "while", "break", "as",  "goto"};

// Completion item kinds of the protocol.
constexpr int kKeywordKind = 14;
constexpr int kFieldKind = 5;

// The lexer's keywords: kKeywordOrder's words first, in that order, then any
// other, in table order. Words the lexer does not call keywords are left out.
std::vector<std::string_view> orderedKeywords() {
  std::vector<std::string_view> keywords;
  for (const lexer::ReservedWord& w : lexer::ReservedWords()) {
    if (w.Mask & lexer::typeBit(lexer::TokenType::KEYWORD)) keywords.push_back(w.Word);
  }
  auto contains = [](const auto& list, std::string_view word) {
    return std::ranges::find(list, word) != std::ranges::end(list);
  };
  std::vector<std::string_view> words;
  for (std::string_view word : kKeywordOrder) {
    if (contains(keywords, word)) words.push_back(word);
  }
  for (std::string_view word : keywords) {
    if (!contains(kKeywordOrder, word)) words.push_back(word);
  }
  return words;
}

}  // namespace

std::span<const std::string_view> KeywordOrder() { return kKeywordOrder; }

Json ProvideCompletion(const std::optional<DocumentPlace>&) {
  static const std::vector<std::string_view> keywords = orderedKeywords();
  Json items = Json::array();
  for (std::string_view k : keywords) items.push_back({{"label", k}, {"kind", kKeywordKind}});
  for (const bytecode::ConnField& f : bytecode::kConnFields) {
    items.push_back(
        {{"label", f.name}, {"kind", kFieldKind}, {"detail", "conn." + std::string(f.name)}});
  }
  for (const parser::DirectiveInfo& d : parser::kDirectives) {
    items.push_back({{"label", d.key}, {"kind", kKeywordKind}});
  }
  return items;
}

}  // namespace qel::lsp
