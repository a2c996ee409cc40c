// What passes between the transport and the methods: a decoded request in,
// a reply out. The transport (transport.hpp) frames and writes; a Handler
// only looks at requests and returns values, so neither knows the other.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/positions.hpp"

namespace qel::lsp {

using Json = nlohmann::json;

// One decoded message whose "method" member is text.
struct Request {
  std::string_view method;  // exact, as received
  // The "id" member as received (JSON null included), or nullptr when there
  // is none. It points into the message, which outlives the handler's call:
  // an id may nest as deep as a client likes, and copying it nests as deep.
  const Json* id = nullptr;
  // The "params" member, null when there is none; the handler's to take
  // apart (moving a document's text out of it saves a copy).
  Json params;
};

struct Notification {
  std::string method;
  Json params;
  // When not empty: the params already written as the wire's JSON text (as
  // EncodeJson would write them), used instead of `params`. Thousands of
  // diagnostics are written this way far faster than built as values.
  std::string encodedParams;

  // The params as a value, whichever form holds them.
  Json Params() const;
};

// JSON-RPC's error codes.
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The "error" of a response: {"code", "message"}.
struct ResponseError {
  int code;
  std::string message;
};

// What the transport writes for one request: the response first (only when
// the request has an id that is not null: an error response when `error` is
// set, else a result when `result` is), then each notification in order.
// With `exitStatus` set, the transport then reads no more and serving ends
// with that status.
struct Reply {
  std::optional<Json> result;
  std::vector<Notification> notifications;
  std::optional<ResponseError> error = std::nullopt;
  std::optional<int> exitStatus = std::nullopt;

  static Reply Result(Json result) { return {std::move(result), {}}; }
  static Reply Notify(Notification n) {
    Reply reply;
    reply.notifications.push_back(std::move(n));
    return reply;
  }
  static Reply Error(int code, std::string message) {
    Reply reply;
    reply.error = ResponseError{code, std::move(message)};
    return reply;
  }
  static Reply Exit(int status) {
    Reply reply;
    reply.exitStatus = status;
    return reply;
  }
};

// The methods of a language server. Called on the transport's thread, one
// request at a time; a handler that keeps state needs no lock for it.
class Handler {
 public:
  virtual ~Handler() = default;
  // What to write for `request`; an empty Reply writes nothing. Must not throw.
  virtual Reply HandleMessage(Request& request) = 0;
};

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

// How a client wants text with formatting written (the protocol's MarkupKind).
enum class MarkupKind : std::uint8_t { PlainText, Markdown };

// The features an "initialize" declares: each is declared by its member of
// "capabilities.textDocument" being an object (as LSP 3.17 names them), and
// served only then. A client that declares none is served as if the
// features did not exist: today's completion list, a null hover, and the
// error MethodNotFound for the methods it did not declare.
struct ClientFeatures {
  bool completion = false;  // "completion": completion by context
  // "completion.completionItem.snippetSupport" is true: items may be snippets.
  bool snippets = false;
  bool hover = false;  // "hover"
  // The first of "hover.contentFormat" that the server writes; plain text
  // when it names neither.
  MarkupKind hoverFormat = MarkupKind::PlainText;
  bool documentSymbol = false;  // "documentSymbol"
  // "documentSymbol.hierarchicalDocumentSymbolSupport" is true.
  bool hierarchicalSymbols = false;
  bool definition = false;     // "definition"
  bool references = false;     // "references"
  bool rename = false;         // "rename"
  bool prepareRename = false;  // "rename.prepareSupport" is true
  // "capabilities.workspace.workspaceEdit.documentChanges" is true: a rename's
  // edit names the document's version.
  bool documentChanges = false;
  bool formatting = false;  // "formatting"
  // "semanticTokens" whose "requests.full" is true or an object.
  bool semanticTokens = false;
};

ClientFeatures ReadClientFeatures(const Json& params);

// The "textDocument.uri" of a request's params, or nothing when the params or
// their "textDocument" are not an object; a uri that is not text is empty.
std::optional<std::string> ReadDocumentUri(const Json& params);

// A request's "textDocument.uri" and "position", in the client's units.
struct TextDocumentPosition {
  std::string uri;
  std::int64_t line;
  std::int64_t character;
};

// The document and the position in it that a request's params name, or
// nothing when they name none: a "textDocument.uri" that is text and a
// "position" whose "line" and "character" are integers.
std::optional<TextDocumentPosition> ReadTextDocumentPosition(const Json& params);

// A boolean member found by following `path` from `params`; false when any
// step is missing or of another kind.
bool ReadFlag(const Json& params, std::initializer_list<const char*> path);

// The text member found by following `path` from `params`, or nothing.
std::optional<std::string> ReadText(const Json& params, std::initializer_list<const char*> path);

}  // namespace qel::lsp
