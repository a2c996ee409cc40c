// Method dispatch, the session's lifecycle, and the methods that only hand a
// document or a request to a feature.
#include "lsp/handler.hpp"

#include <string>
#include <utility>

namespace qel::lsp {
namespace {

// The answer to a method the server does not have, and to one the client
// did not declare.
Reply undeclared(const Request& request) {
  return Reply::Error(kMethodNotFound, "Method not found: " + std::string(request.method));
}

}  // namespace

Json Capabilities(bool announceUtf8, const ClientFeatures& features) {
  Json capabilities = {{"completionProvider", {{"triggerCharacters", Json::array({"."})}}},
                       {"hoverProvider", true},
                       {"textDocumentSync", 1}};  // 1: whole-text synchronisation
  if (announceUtf8) capabilities["positionEncoding"] = "utf-8";
  if (features.documentSymbol) capabilities["documentSymbolProvider"] = true;
  if (features.definition) capabilities["definitionProvider"] = true;
  if (features.references) capabilities["referencesProvider"] = true;
  if (features.rename) {
    capabilities["renameProvider"] =
        features.prepareRename ? Json{{"prepareProvider", true}} : Json(true);
  }
  if (features.formatting) capabilities["documentFormattingProvider"] = true;
  if (features.semanticTokens) {
    capabilities["semanticTokensProvider"] = {{"legend", SemanticTokensLegend()}, {"full", true}};
  }
  return Json{{"capabilities", std::move(capabilities)}};
}

Reply Methods::HandleMessage(Request& request) {
  using Method = Reply (Methods::*)(Request&);
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"initialize", &Methods::initialize},
      {"shutdown", &Methods::shutdown},
      {"exit", &Methods::exit},
      {"textDocument/completion", &Methods::completion},
      {"textDocument/hover", &Methods::hover},
      {"textDocument/documentSymbol", &Methods::documentSymbol},
      {"textDocument/definition", &Methods::definition},
      {"textDocument/references", &Methods::references},
      {"textDocument/rename", &Methods::rename},
      {"textDocument/prepareRename", &Methods::prepareRename},
      {"textDocument/formatting", &Methods::formatting},
      {"textDocument/semanticTokens/full", &Methods::semanticTokensFull},
      {"textDocument/didOpen", &Methods::didOpen},
      {"textDocument/didChange", &Methods::didChange},
      {"textDocument/didClose", &Methods::didClose},
  };
  if (shutDown_ && request.method != "exit") {
    return Reply::Error(kInvalidRequest, "Server is shut down");
  }
  for (const auto& [name, method] : kMethods) {
    if (name == request.method) return (this->*method)(request);
  }
  return undeclared(request);
}

// What the client asked for is kept; the reply is the same for every client
// but one that settled on UTF-8 columns, which is told so.
Reply Methods::initialize(Request& request) {
  diagnostics_ =
      ReadChecksWanted(request.params) ? DiagnosticsKind::Checks : DiagnosticsKind::ParseError;
  const std::optional<PositionEncoding> negotiated = ReadPositionEncoding(request.params);
  encoding_ = negotiated.value_or(PositionEncoding::Utf8);
  features_ = ReadClientFeatures(request.params);
  return Reply::Result(Capabilities(negotiated == PositionEncoding::Utf8, features_));
}

Reply Methods::shutdown(Request&) {
  shutDown_ = true;
  return Reply::Result(nullptr);
}

Reply Methods::exit(Request&) { return Reply::Exit(shutDown_ ? 0 : 1); }

Reply Methods::completion(Request& request) {
  const std::optional<DocumentPlace> at = place(request);
  if (features_.completion && at) return Reply::Result(CompleteInContext(*at, features_));
  return Reply::Result(ProvideCompletion(at));
}

Reply Methods::hover(Request& request) {
  const std::optional<DocumentPlace> at = place(request);
  if (features_.hover && at)
    return Reply::Result(DescribeAt(*at, features_.hoverFormat, encoding_));
  return Reply::Result(ProvideHover(at));
}

Reply Methods::documentSymbol(Request& request) {
  if (!features_.documentSymbol) return undeclared(request);
  const auto uri = ReadDocumentUri(request.params);
  const Document* doc = uri ? documents_.Find(*uri) : nullptr;
  if (!doc) return Reply::Result(nullptr);
  return Reply::Result(ListSymbols(*uri, *doc, features_.hierarchicalSymbols, encoding_));
}

Reply Methods::definition(Request& request) {
  if (!features_.definition) return undeclared(request);
  const std::optional<DocumentPlace> at = place(request);
  return Reply::Result(at ? FindDefinition(*at, encoding_) : Json(nullptr));
}

Reply Methods::references(Request& request) {
  if (!features_.references) return undeclared(request);
  const std::optional<DocumentPlace> at = place(request);
  if (!at) return Reply::Result(nullptr);
  const bool withDeclaration = ReadFlag(request.params, {"context", "includeDeclaration"});
  return Reply::Result(FindReferences(*at, withDeclaration, encoding_));
}

Reply Methods::rename(Request& request) {
  if (!features_.rename) return undeclared(request);
  const std::optional<DocumentPlace> at = place(request);
  const std::optional<std::string> newName = ReadText(request.params, {"newName"});
  if (!newName) return Reply::Error(kInvalidParams, "A rename needs a new name (newName)");
  if (!at) return Reply::Result(nullptr);
  return RenameAt(*at, *newName, features_.documentChanges, encoding_);
}

Reply Methods::prepareRename(Request& request) {
  if (!features_.prepareRename) return undeclared(request);
  const std::optional<DocumentPlace> at = place(request);
  return Reply::Result(at ? PrepareRename(*at, encoding_) : Json(nullptr));
}

Reply Methods::formatting(Request& request) {
  if (!features_.formatting) return undeclared(request);
  const auto uri = ReadDocumentUri(request.params);
  const Document* doc = uri ? documents_.Find(*uri) : nullptr;
  return Reply::Result(doc ? FormatDocument(*doc, encoding_) : Json(nullptr));
}

Reply Methods::semanticTokensFull(Request& request) {
  if (!features_.semanticTokens) return undeclared(request);
  const auto uri = ReadDocumentUri(request.params);
  const Document* doc = uri ? documents_.Find(*uri) : nullptr;
  return Reply::Result(doc ? SemanticTokens(*doc, encoding_) : Json(nullptr));
}

Reply Methods::didOpen(Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = documents_.Open(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, diagnostics_, encoding_));
}

Reply Methods::didChange(Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = documents_.Change(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, diagnostics_, encoding_));
}

// The editor may still show the closed document's diagnostics: they are cleared.
Reply Methods::didClose(Request& request) {
  const auto uri = ReadDocumentUri(request.params);
  if (!uri) return {};
  documents_.Close(*uri);
  return Reply::Notify(ClearDiagnostics(*uri));
}

std::optional<DocumentPlace> Methods::place(const Request& request) const {
  const auto at = ReadTextDocumentPosition(request.params);
  if (!at || at->line < 0) return std::nullopt;
  const Document* doc = documents_.Find(at->uri);
  if (!doc) return std::nullopt;
  const std::string_view line = LineAt(doc->text, at->line);
  const std::size_t column = ByteColumn(line, at->character, encoding_);
  return DocumentPlace{*doc, at->line, column,
                       OffsetAt(doc->text, at->line, at->character, encoding_), at->uri};
}

}  // namespace qel::lsp
