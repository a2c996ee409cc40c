// The server's methods, one row each: its name, the client capability that
// enables it, what the server's capabilities announce for it, and its
// handler. Dispatch (Methods::HandleMessage) and the capabilities an
// "initialize" answers with (Capabilities) are read from these rows alone.
//
// To add an editor method:
//   1. Declare the function that computes its result in lsp/providers.hpp,
//      and define it in a file of its own in lsp/ (the library takes every
//      .cpp there). It gets a DocumentPlace or a Document and the client's
//      settings, never a request.
//   2. Add its row to kRows below, and its handler above them: a function of
//      (Session&, const P&) wrapped in bound<>, where P is the struct its
//      params are read into: DocumentParams or PositionParams
//      (protocol.hpp), or one defined here whose Read reads what else it
//      needs with a ParamsReader. The binder answers params that are
//      missing or of the wrong kind with the error InvalidParams; the
//      handler answers what well-formed params ask, null where they name
//      nothing (a document that is not open, a negative line).
//   3. Test it in tests/lsp_test.cpp: its answers, its announcement
//      (LspFeatureCapabilities), MethodNotFound for a client that did not
//      declare it (kNewMethods), and its rows of LspBadParams.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "lsp/handler.hpp"

namespace qel::lsp {
namespace {

// ---------------------------------------------------------------------------
// Binding

template <class F>
struct ParamsOf;
template <class P>
struct ParamsOf<Reply (*)(Session&, const P&)> {
  using type = P;
};

// The handler of a row whose params the binder reads: params it refuses get
// the error InvalidParams, with its message.
template <auto F>
Reply bound(Session& session, Request& request) {
  using P = typename ParamsOf<decltype(F)>::type;
  const Bound<P> params = Bind<P>(request.params);
  if (!params) return Reply::Error(kInvalidParams, params.Error());
  return F(session, *params);
}

// The params of "textDocument/references": a place, and
// "context.includeDeclaration" (false when missing, as it always was read).
struct ReferenceParams {
  PositionParams at;
  bool includeDeclaration = false;

  static ReferenceParams Read(ParamsReader& reader) {
    ReferenceParams p;
    p.at = PositionParams::Read(reader);
    p.includeDeclaration = reader.Flag({"context", "includeDeclaration"});
    return p;
  }
};

// The params of "textDocument/rename": "newName" first (its message is the
// one a rename without it has always had), then the place.
struct RenameParams {
  std::string newName;
  PositionParams at;

  static RenameParams Read(ParamsReader& reader) {
    RenameParams p;
    p.newName = reader.Text({"newName"}, "A rename needs a new name (newName)");
    p.at = PositionParams::Read(reader);
    return p;
  }
};

// ---------------------------------------------------------------------------
// Lifecycle

// What the client asked for is kept; the reply is the same for every client
// but one that settled on UTF-8 columns, which is told so.
Reply initialize(Session& s, Request& request) {
  s.diagnostics =
      ReadChecksWanted(request.params) ? DiagnosticsKind::Checks : DiagnosticsKind::ParseError;
  const std::optional<PositionEncoding> negotiated = ReadPositionEncoding(request.params);
  s.encoding = negotiated.value_or(PositionEncoding::Utf8);
  s.features = ReadClientFeatures(request.params);
  s.declared.clear();
  for (const MethodRow& row : MethodRows()) {
    s.declared.push_back(Declares(request.params, row.declaredBy));
  }
  return Reply::Result(Capabilities(negotiated == PositionEncoding::Utf8, s));
}

Reply shutdown(Session& s, Request&) {
  s.shutDown = true;
  return Reply::Result(nullptr);
}

// Ends serving: with status 0 after a "shutdown", 1 without one.
Reply exitServer(Session& s, Request&) { return Reply::Exit(s.shutDown ? 0 : 1); }

// ---------------------------------------------------------------------------
// Completion and hover: offered to every client. Params that name no place
// (none at all, a document that is not open, or not read by the binder) get
// the plain form, as a client that did not declare the method does.

std::optional<DocumentPlace> placeOf(const Session& s, const Request& request) {
  const Bound<PositionParams> params = Bind<PositionParams>(request.params);
  return params ? s.Place(*params) : std::nullopt;
}

Reply plainCompletion(Session& s, Request& request) {
  return Reply::Result(ProvideCompletion(placeOf(s, request)));
}

Reply completion(Session& s, Request& request) {
  const std::optional<DocumentPlace> at = placeOf(s, request);
  return Reply::Result(at ? CompleteInContext(*at, s.features) : ProvideCompletion(at));
}

Reply plainHover(Session& s, Request& request) {
  return Reply::Result(ProvideHover(placeOf(s, request)));
}

Reply hover(Session& s, Request& request) {
  const std::optional<DocumentPlace> at = placeOf(s, request);
  return Reply::Result(at ? DescribeAt(*at, s.features.hoverFormat, s.encoding) : ProvideHover(at));
}

// ---------------------------------------------------------------------------
// The methods a client declares

Reply documentSymbol(Session& s, const DocumentParams& params) {
  const Document* doc = s.Find(params);
  if (!doc) return Reply::Result(nullptr);
  return Reply::Result(ListSymbols(params.uri, *doc, s.features.hierarchicalSymbols, s.encoding));
}

Reply definition(Session& s, const PositionParams& params) {
  const std::optional<DocumentPlace> at = s.Place(params);
  return Reply::Result(at ? FindDefinition(*at, s.encoding) : Json(nullptr));
}

Reply references(Session& s, const ReferenceParams& params) {
  const std::optional<DocumentPlace> at = s.Place(params.at);
  if (!at) return Reply::Result(nullptr);
  return Reply::Result(FindReferences(*at, params.includeDeclaration, s.encoding));
}

Reply rename(Session& s, const RenameParams& params) {
  const std::optional<DocumentPlace> at = s.Place(params.at);
  if (!at) return Reply::Result(nullptr);
  return RenameAt(*at, params.newName, s.features.documentChanges, s.encoding);
}

Reply prepareRename(Session& s, const PositionParams& params) {
  const std::optional<DocumentPlace> at = s.Place(params);
  return Reply::Result(at ? PrepareRename(*at, s.encoding) : Json(nullptr));
}

Reply formatting(Session& s, const DocumentParams& params) {
  const Document* doc = s.Find(params);
  return Reply::Result(doc ? FormatDocument(*doc, s.encoding) : Json(nullptr));
}

Reply semanticTokensFull(Session& s, const DocumentParams& params) {
  const Document* doc = s.Find(params);
  return Reply::Result(doc ? SemanticTokens(*doc, s.encoding) : Json(nullptr));
}

// ---------------------------------------------------------------------------
// Documents: notifications, never answered, so their params are read
// leniently (ReadDocumentUpdate, ReadDocumentUri) and what cannot be read is
// ignored. Each publishes the document's diagnostics.

Reply didOpen(Session& s, Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = s.documents.Open(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, s.diagnostics, s.encoding));
}

Reply didChange(Session& s, Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = s.documents.Change(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, s.diagnostics, s.encoding));
}

// The editor may still show the closed document's diagnostics: they are cleared.
Reply didClose(Session& s, Request& request) {
  const auto uri = ReadDocumentUri(request.params);
  if (!uri) return {};
  s.documents.Close(*uri);
  return Reply::Notify(ClearDiagnostics(*uri));
}

// ---------------------------------------------------------------------------
// Announcements

Json yes(const Session&) { return true; }

Json completionTriggers(const Session&) { return {{"triggerCharacters", Json::array({"."})}}; }

// Whether `session` serves the row of `method`.
bool serves(const Session& session, std::string_view method) {
  for (const MethodRow& row : MethodRows()) {
    if (row.method == method) return session.Serves(row);
  }
  return false;
}

// With prepareRename for a client that declared it.
Json renameProvider(const Session& s) {
  if (serves(s, "textDocument/prepareRename")) return {{"prepareProvider", true}};
  return true;
}

Json semanticTokensProvider(const Session&) {
  return {{"legend", SemanticTokensLegend()}, {"full", true}};
}

// The client sends whole texts (1), which is why didChange reads only the
// first content change.
Json wholeTextSync(const Session&) { return 1; }

// "capabilities.textDocument.NAME" is an object.
constexpr Capability object(const char* name) { return {Capability::When::Object, {name}}; }

constexpr MethodRow kRows[] = {
    {.method = "initialize", .handle = initialize},
    {.method = "shutdown", .handle = shutdown},
    {.method = "exit", .handle = exitServer},
    {.method = "textDocument/completion",
     .declaredBy = object("completion"),
     .provider = "completionProvider",
     .announce = completionTriggers,
     .handle = completion,
     .plain = plainCompletion},
    {.method = "textDocument/hover",
     .declaredBy = object("hover"),
     .provider = "hoverProvider",
     .announce = yes,
     .handle = hover,
     .plain = plainHover},
    {.method = "textDocument/documentSymbol",
     .declaredBy = object("documentSymbol"),
     .provider = "documentSymbolProvider",
     .announce = yes,
     .handle = bound<documentSymbol>},
    {.method = "textDocument/definition",
     .declaredBy = object("definition"),
     .provider = "definitionProvider",
     .announce = yes,
     .handle = bound<definition>},
    {.method = "textDocument/references",
     .declaredBy = object("references"),
     .provider = "referencesProvider",
     .announce = yes,
     .handle = bound<references>},
    {.method = "textDocument/rename",
     .declaredBy = object("rename"),
     .provider = "renameProvider",
     .announce = renameProvider,
     .handle = bound<rename>},
    // Announced as part of renameProvider.
    {.method = "textDocument/prepareRename",
     .declaredBy = {Capability::When::True, {"rename", "prepareSupport"}},
     .handle = bound<prepareRename>},
    {.method = "textDocument/formatting",
     .declaredBy = object("formatting"),
     .provider = "documentFormattingProvider",
     .announce = yes,
     .handle = bound<formatting>},
    {.method = "textDocument/semanticTokens/full",
     .declaredBy = {Capability::When::TrueOrObject, {"semanticTokens", "requests", "full"}},
     .provider = "semanticTokensProvider",
     .announce = semanticTokensProvider,
     .handle = bound<semanticTokensFull>},
    {.method = "textDocument/didOpen", .handle = didOpen},
    {.method = "textDocument/didChange",
     .provider = "textDocumentSync",
     .announce = wholeTextSync,
     .handle = didChange},
    {.method = "textDocument/didClose", .handle = didClose},
};

}  // namespace

std::span<const MethodRow> MethodRows() { return kRows; }

}  // namespace qel::lsp
