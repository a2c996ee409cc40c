// Completion: the same fixed list everywhere in a document.
#include <string_view>

#include "lsp/handler.hpp"

namespace qel::lsp {
namespace {

constexpr std::string_view keywords[] = {
    "listener", "global", "if",  "then",   "end", "else", "and",   "or",    "not", "accept", "drop",
    "append",   "remove", "new", "return", "fn",  "for",  "while", "break", "as",  "goto"};

constexpr std::string_view connFields[] = {"type",    "protocol", "ip",        "port",
                                           "country", "hostname", "timestamp", "payload"};

// Completion item kinds of the protocol.
constexpr int kKeywordKind = 14;
constexpr int kFieldKind = 5;

}  // namespace

Json ProvideCompletion() {
  Json items = Json::array();
  for (std::string_view k : keywords) items.push_back({{"label", k}, {"kind", kKeywordKind}});
  for (std::string_view f : connFields) {
    items.push_back({{"label", f}, {"kind", kFieldKind}, {"detail", "conn." + std::string(f)}});
  }
  items.push_back({{"label", "@listen"}, {"kind", kKeywordKind}});
  items.push_back({{"label", "@type"}, {"kind", kKeywordKind}});
  return items;
}

}  // namespace qel::lsp
