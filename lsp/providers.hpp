// What each editor feature provides: one function (or two) per feature, each
// in a file of its own, called by the method rows (methods.cpp) with the
// place or document a request names and the client's settings. They know
// nothing about requests, params or framing; they return the result's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lsp/documents.hpp"
#include "lsp/message.hpp"
#include "lsp/positions.hpp"
#include "lsp/protocol.hpp"

namespace qel::lsp {

// What the diagnostics of a document hold.
enum class DiagnosticsKind : std::uint8_t {
  ParseError,  // the first parse error only
  Checks,      // the first parse error, or when the text parses, the checker's findings
};

// A place in an open document as the features see it: whatever units the
// client counts in, the column is in bytes, as the parser counts.
// A position past the end of its line is the line's end, one past the last
// line the end of the text.
struct DocumentPlace {
  const Document& document;
  std::int64_t line;   // from 0
  std::size_t column;  // bytes from the start of the line
  std::size_t offset;  // bytes from the start of the text
  std::string uri;
};

// completion.cpp

// The completion list, the same anywhere in any document (`at`, when a
// request names a place, is not looked at): the keywords, the connection
// fields, then the directives `@listen` and `@type` (the list is fixed: a directive
// added since is offered by the completion that follows the place).
Json ProvideCompletion(const std::optional<DocumentPlace>& at);

// The order completion offers keywords in. Which words are keywords is the
// lexer's to say (lexer::ReservedWords); one missing here comes after these.
std::span<const std::string_view> KeywordOrder();

// Completion for a client that declared it, by what the text before `at`
// asks for: the members after "conn.", statements at a statement's start,
// values where an operand is expected, operators after a complete one, and
// declarations and directives between declarations; nothing inside a text
// or a comment.
Json CompleteInContext(const DocumentPlace& at, const ClientFeatures& features);

// hover.cpp

// The answer to a hover request of a client that did not declare hover:
// always null, wherever `at` is.
Json ProvideHover(const std::optional<DocumentPlace>& at);

// A hover for the word at `at` in `format`, its range in `encoding`; null
// where there is nothing to say.
Json DescribeAt(const DocumentPlace& at, MarkupKind format, PositionEncoding encoding);

// symbols.cpp

// The document's directives, globals and listeners (with each listener's
// variables): DocumentSymbol values, or, when not `hierarchical`,
// SymbolInformation values.
Json ListSymbols(std::string_view uri, const Document& document, bool hierarchical,
                 PositionEncoding encoding);

// navigation.cpp

// The Location where the variable, listener or conn at `at` is defined, or null.
Json FindDefinition(const DocumentPlace& at, PositionEncoding encoding);

// The Locations of every use of the variable (or conn's member) at `at`, its
// definitions among them when `includeDeclaration`; null where there is none.
Json FindReferences(const DocumentPlace& at, bool includeDeclaration, PositionEncoding encoding);

// The range and text of the variable at `at` that a rename would change, or null.
Json PrepareRename(const DocumentPlace& at, PositionEncoding encoding);

// A WorkspaceEdit renaming every use of the variable at `at` to `newName`
// (as "documentChanges" or as "changes"); null where there is no variable;
// the error InvalidParams for a new name that is not a name, or would read
// another variable.
Reply RenameAt(const DocumentPlace& at, std::string_view newName, bool documentChanges,
               PositionEncoding encoding);

// formatting.cpp

// One TextEdit replacing the whole text with its formatted form, none when it
// is already formatted; null when it does not parse.
Json FormatDocument(const Document& document, PositionEncoding encoding);

// semantic_tokens.cpp

// The "legend" of the semantic tokens, and the tokens of a document.
Json SemanticTokensLegend();
Json SemanticTokens(const Document& document, PositionEncoding encoding);

// diagnostics.cpp

// The publishDiagnostics notification for the document `uri` holding `text`:
// its first parse error, or (with Checks) the checker's findings when it
// parses, or an empty list; columns counted in `encoding`.
Notification RunDiagnostics(std::string_view uri, std::string_view text, DiagnosticsKind kind,
                            PositionEncoding encoding);

// The publishDiagnostics notification that clears the document `uri`'s.
Notification ClearDiagnostics(std::string_view uri);

}  // namespace qel::lsp
