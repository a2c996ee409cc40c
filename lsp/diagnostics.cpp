// Diagnostics: the document's first parse error, if any.
#include <algorithm>
#include <optional>

#include "lexer/lexer.hpp"
#include "lsp/handler.hpp"
#include "parser/parser.hpp"

namespace qel::lsp {
namespace {

// The front end over a document's text: its first parse error, or nothing.
std::optional<parser::ParseError> firstParseError(std::string_view text) {
  const auto tokens = lexer::NewLexer(text).Compile();
  auto parsed = parser::NewParser(tokens).Parse();
  if (parsed.ok()) return std::nullopt;
  return std::move(parsed.error());
}

Json position(std::int64_t line, std::int64_t character) {
  return {{"line", line}, {"character", character}};
}

}  // namespace

Notification RunDiagnostics(std::string_view uri, std::string_view text) {
  Json diagnostics = Json::array();
  if (const auto error = firstParseError(text)) {
    std::int64_t line = error->Line - 1, character = error->Column - 1;
    if (error->Line == 0 && error->Column == 0) {
      // Past the end of the document: mark the end of its last line.
      line = std::count(text.begin(), text.end(), '\n');
      const std::size_t lastNl = text.rfind('\n');
      character = static_cast<std::int64_t>(
          lastNl == std::string_view::npos ? text.size() : text.size() - lastNl - 1);
    }
    diagnostics.push_back(
        {{"range", {{"start", position(line, character)}, {"end", position(line, character + 1)}}},
         {"severity", 1},
         {"message", error->Message}});
  }
  return {"textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", diagnostics}}};
}

}  // namespace qel::lsp
