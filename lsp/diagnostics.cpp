// Diagnostics: the document's first parse error, if any.
#include <algorithm>

#include "lexer/lexer.hpp"
#include "lsp/handler.hpp"
#include "parser/parser.hpp"

namespace qel::lsp {
namespace {

const std::string& textMember(const Json& object, const char* name) {
  static const std::string kEmpty;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

Json position(std::int64_t line, std::int64_t character) {
  return {{"line", line}, {"character", character}};
}

}  // namespace

void RunDiagnostics(const Json& message, Output& out) {
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  const auto doc = params->find("textDocument");
  if (doc == params->end() || !doc->is_object()) return;
  const std::string& uri = textMember(*doc, "uri");

  // A didOpen carries the text in the document; a didChange, whole, in its
  // first content change.
  const std::string* text = &textMember(*doc, "text");
  if (text->empty()) {
    const auto changes = params->find("contentChanges");
    if (changes != params->end() && changes->is_array() && !changes->empty() &&
        (*changes)[0].is_object()) {
      text = &textMember((*changes)[0], "text");
    }
  }

  Json diagnostics = Json::array();
  const auto tokens = lexer::NewLexer(*text).Compile();
  const auto parsed = parser::NewParser(tokens).Parse();
  if (!parsed.ok()) {
    const parser::ParseError& e = parsed.error();
    std::int64_t line = e.Line - 1, character = e.Column - 1;
    if (e.Line == 0 && e.Column == 0) {
      // Past the end of the document: mark the end of its last line.
      line = std::count(text->begin(), text->end(), '\n');
      const std::size_t lastNl = text->rfind('\n');
      character = static_cast<std::int64_t>(
          lastNl == std::string::npos ? text->size() : text->size() - lastNl - 1);
    }
    diagnostics.push_back(
        {{"range", {{"start", position(line, character)}, {"end", position(line, character + 1)}}},
         {"severity", 1},
         {"message", e.Message}});
  }
  notify(out, "textDocument/publishDiagnostics", {{"uri", uri}, {"diagnostics", diagnostics}});
}

}  // namespace qel::lsp
