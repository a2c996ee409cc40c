// What the params of the server's messages mean: the settings an
// "initialize" declares, the documents of didOpen, didChange and didClose,
// and the one binder that reads a request's params into a struct or refuses
// them with the message of the error InvalidParams. Every member is tested
// for its kind before use, so no client input can make the JSON library
// throw.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lsp/message.hpp"
#include "lsp/positions.hpp"

namespace qel::lsp {

// ---------------------------------------------------------------------------
// "initialize"

// Whether the params of an "initialize" ask for the checker's findings: its
// "initializationOptions.checks" when that is a boolean, else whether its
// "capabilities.textDocument.publishDiagnostics" is an object (a client that
// says it shows diagnostics). Anything of another kind counts as absent.
bool ReadChecksWanted(const Json& params);

// The position encoding that the params of an "initialize" settle: nothing
// for a client that declares no text-document capabilities
// ("capabilities.textDocument" is not an object), which keeps byte columns
// and is told nothing; Utf8 when "capabilities.general.positionEncodings"
// lists "utf-8"; else Utf16, the protocol's default.
std::optional<PositionEncoding> ReadPositionEncoding(const Json& params);

// The client capability that declares a method: a member found by following
// `path` from "capabilities.textDocument" (as LSP 3.17 names them), which
// must be an object, true, or either. A method is served only to a client
// that declared it; one with no capability (`when` Always) to every client.
struct Capability {
  enum class When : std::uint8_t { Always, Object, True, TrueOrObject };
  When when = When::Always;
  std::array<const char*, 3> path{};  // unused steps are null
};

// Whether the params of an "initialize" declare `capability`; true for Always.
bool Declares(const Json& params, const Capability& capability);

// How a client wants text with formatting written (the protocol's MarkupKind).
enum class MarkupKind : std::uint8_t { PlainText, Markdown };

// How a client wants the features it declared (Capability says which it
// declared): each option as its "initialize" sets it, the default when it
// does not.
struct ClientFeatures {
  // "textDocument.completion.completionItem.snippetSupport" is true: items
  // may be snippets.
  bool snippets = false;
  // The first of "textDocument.hover.contentFormat" that the server writes;
  // plain text when it names neither.
  MarkupKind hoverFormat = MarkupKind::PlainText;
  // "textDocument.documentSymbol.hierarchicalDocumentSymbolSupport" is true.
  bool hierarchicalSymbols = false;
  // "workspace.workspaceEdit.documentChanges" is true: a rename's edit names
  // the document's version.
  bool documentChanges = false;
};

// The options of the params of an "initialize", all under "capabilities".
ClientFeatures ReadClientFeatures(const Json& params);

// ---------------------------------------------------------------------------
// Notifications: read leniently, since they are never answered; what cannot
// be read is ignored.

// What a didOpen or didChange says about a document.
struct DocumentUpdate {
  std::string uri;
  std::optional<std::int64_t> version;
  std::string text;
};

// Reads a didOpen's or didChange's params, moving the text out of them.
// Nothing when the params, or their "textDocument", are not an object. The
// uri is "textDocument.uri" and the version "textDocument.version"; the text
// is "textDocument.text" unless that is empty, then the first content
// change's "text" (later changes are not read: the server asks for whole
// texts). A member of the wrong kind counts as absent, a text as empty.
std::optional<DocumentUpdate> ReadDocumentUpdate(Json& params);

// The "textDocument.uri" of a didClose's params, or nothing when the params or
// their "textDocument" are not an object; a uri that is not text is empty.
std::optional<std::string> ReadDocumentUri(const Json& params);

// ---------------------------------------------------------------------------
// Requests: the binder.

// Reads the members of a request's params, each by its path and tested for
// its kind. The first member that is missing or of another kind is the
// error; reads after it give empty values. Messages name the member:
// "Invalid params: position.line must be an integer".
class ParamsReader {
 public:
  using Path = std::initializer_list<const char*>;

  // `params` must outlive the reader.
  explicit ParamsReader(const Json& params) : params_(params) {}

  // The text at `path`. Missing or not text: the error `refusal`, or when
  // that is empty, "Invalid params: PATH must be a string".
  std::string Text(Path path, std::string_view refusal = {});
  // The integer at `path`. Missing or not an integer: the error "Invalid
  // params: PATH must be an integer"; past 64 bits, "... is out of range".
  std::int64_t Integer(Path path);
  // The boolean at `path`; false when it is missing or of another kind,
  // which is never an error: for members whose absence has always meant
  // false ("context.includeDeclaration").
  bool Flag(Path path) const;

  // The first error's message; nothing while every member read was there.
  const std::optional<std::string>& Error() const { return error_; }

 private:
  const Json* find(Path path) const;
  void refuse(Path path, std::string_view refusal, std::string_view what);

  const Json& params_;
  std::optional<std::string> error_;
};

// A request's params read into a P, or the message of the InvalidParams
// error that refuses them.
template <class P>
class Bound {
 public:
  explicit Bound(P params) : params_(std::move(params)) {}
  static Bound Refused(std::string message) { return Bound(std::move(message)); }

  explicit operator bool() const { return params_.has_value(); }
  const P& operator*() const { return *params_; }
  const P* operator->() const { return &*params_; }
  const std::string& Error() const { return error_; }

 private:
  explicit Bound(std::string message) : error_(std::move(message)) {}

  std::optional<P> params_;
  std::string error_;
};

// The binder: reads `params` into P with P::Read(ParamsReader&), which reads
// each member P needs in the order its errors should be found.
template <class P>
Bound<P> Bind(const Json& params) {
  ParamsReader reader(params);
  P read = P::Read(reader);
  if (reader.Error()) return Bound<P>::Refused(*reader.Error());
  return Bound<P>(std::move(read));
}

// The params of a request about a document (LSP's TextDocumentIdentifier):
// "textDocument.uri", a string.
struct DocumentParams {
  std::string uri;

  static DocumentParams Read(ParamsReader& reader);
};

// The params of a request about a place (LSP's TextDocumentPositionParams):
// the document, then "position.line" and "position.character", integers in
// the client's units. Any integer is read: a negative line names no place and
// a character past its line is the line's end, which the methods decide.
struct PositionParams {
  std::string uri;
  std::int64_t line = 0;
  std::int64_t character = 0;

  static PositionParams Read(ParamsReader& reader);
};

}  // namespace qel::lsp
