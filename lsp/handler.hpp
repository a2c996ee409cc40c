// The language server's methods: what each request asks for, and the reply.
// Knows nothing about framing (transport.hpp writes the replies); keeps the
// open documents between messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lsp/documents.hpp"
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

// Not thread-safe: one transport thread calls it.
class Methods final : public Handler {
 public:
  // Answers "initialize", "shutdown", "textDocument/completion" and
  // "textDocument/hover", and for a client whose "initialize" declared them
  // (ReadClientFeatures) "textDocument/documentSymbol",
  // "textDocument/definition", "textDocument/references",
  // "textDocument/rename", "textDocument/prepareRename",
  // "textDocument/formatting" and "textDocument/semanticTokens/full" (any
  // other client gets MethodNotFound for them, as for any method the server
  // does not have); completion and hover by context only for one that
  // declared them, the same list and null for any other. Keeps the documents of
  // "textDocument/didOpen", "textDocument/didChange" and "textDocument/didClose", and publishes
  // diagnostics for each: with the checker's findings once an "initialize"
  // asked for them (ReadChecksWanted), else the first parse error only; an
  // empty list for a closed document. Columns are in the units the last
  // "initialize" settled (ReadPositionEncoding), bytes until one does.
  // "exit" ends serving, with status 0 after a "shutdown" and 1 without.
  // After a "shutdown", any other method gets the error InvalidRequest;
  // before, one not named here (names compared exactly) gets MethodNotFound.
  // A notification's error is never written: it has no id.
  Reply HandleMessage(Request& request) override;

  const DocumentStore& Documents() const { return documents_; }

 private:
  Reply initialize(Request& request);
  Reply shutdown(Request& request);
  Reply exit(Request& request);
  Reply completion(Request& request);
  Reply hover(Request& request);
  Reply documentSymbol(Request& request);
  Reply definition(Request& request);
  Reply references(Request& request);
  Reply rename(Request& request);
  Reply prepareRename(Request& request);
  Reply formatting(Request& request);
  Reply semanticTokensFull(Request& request);
  Reply didOpen(Request& request);
  Reply didChange(Request& request);
  Reply didClose(Request& request);

  // The open document and the place in it that a request names, converted
  // from the client's units; nothing when it names none.
  std::optional<DocumentPlace> place(const Request& request) const;

  DocumentStore documents_;
  // As the last "initialize" asked; the first parse error only until one does.
  DiagnosticsKind diagnostics_ = DiagnosticsKind::ParseError;
  // As the last "initialize" settled; bytes until one does.
  PositionEncoding encoding_ = PositionEncoding::Utf8;
  // As the last "initialize" declared; none until one does.
  ClientFeatures features_;
  bool shutDown_ = false;
};

// The server's capabilities, the result of "initialize"; with
// "positionEncoding": "utf-8" for a client that settled on it, and a
// provider for each feature the client declared beyond completion and hover
// (which every client is offered).
Json Capabilities(bool announceUtf8, const ClientFeatures& features = {});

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

// The answer to a hover request of a client that did not declare hover:
// always null, wherever `at` is.
Json ProvideHover(const std::optional<DocumentPlace>& at);

// A hover for the word at `at` in `format`, its range in `encoding`; null
// where there is nothing to say.
Json DescribeAt(const DocumentPlace& at, MarkupKind format, PositionEncoding encoding);

// The document's directives, globals and listeners (with each listener's
// variables): DocumentSymbol values, or, when not `hierarchical`,
// SymbolInformation values.
Json ListSymbols(std::string_view uri, const Document& document, bool hierarchical,
                 PositionEncoding encoding);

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

// One TextEdit replacing the whole text with its formatted form, none when it
// is already formatted; null when it does not parse.
Json FormatDocument(const Document& document, PositionEncoding encoding);

// The "legend" of the semantic tokens, and the tokens of a document.
Json SemanticTokensLegend();
Json SemanticTokens(const Document& document, PositionEncoding encoding);

// The publishDiagnostics notification for the document `uri` holding `text`:
// its first parse error, or (with Checks) the checker's findings when it
// parses, or an empty list; columns counted in `encoding`.
Notification RunDiagnostics(std::string_view uri, std::string_view text, DiagnosticsKind kind,
                            PositionEncoding encoding);

// The publishDiagnostics notification that clears the document `uri`'s.
Notification ClearDiagnostics(std::string_view uri);

}  // namespace qel::lsp
