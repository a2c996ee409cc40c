// The language server's methods: a session's state, the row that describes
// each method (methods.cpp holds them), and the handler that dispatches a
// request to its row. Knows nothing about framing (transport.hpp writes the
// replies); keeps the open documents between messages.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lsp/documents.hpp"
#include "lsp/message.hpp"
#include "lsp/positions.hpp"
#include "lsp/protocol.hpp"
#include "lsp/providers.hpp"

namespace qel::lsp {

struct MethodRow;

// What a session keeps between messages. The rows' handlers read and change
// it; the lifecycle's rows ("initialize", "shutdown") settle it.
struct Session {
  DocumentStore documents;
  // As the last "initialize" asked; the first parse error only until one does.
  DiagnosticsKind diagnostics = DiagnosticsKind::ParseError;
  // As the last "initialize" settled; bytes until one does.
  PositionEncoding encoding = PositionEncoding::Utf8;
  // As the last "initialize" set them; the defaults until one does.
  ClientFeatures features;
  // For each row of MethodRows(), whether the last "initialize" declared its
  // capability; empty until one does.
  std::vector<bool> declared;
  bool shutDown = false;

  // Whether `row`, one of MethodRows(), is served to this client: it needs no
  // capability, or the client declared it.
  bool Serves(const MethodRow& row) const;
  // The open document that `params` name, or nullptr.
  const Document* Find(const DocumentParams& params) const;
  // The open document and the place in it that `params` name, converted
  // from the client's units; nothing for a document that is not open or a
  // negative line.
  std::optional<DocumentPlace> Place(const PositionParams& params) const;
};

// One method of the server: its name, the client capability that enables it,
// what the server's capabilities announce for it, and its handler.
struct MethodRow {
  using Handle = Reply (*)(Session&, Request&);
  using Announce = Json (*)(const Session&);

  std::string_view method;     // compared exactly
  Capability declaredBy = {};  // Always: every client
  // The member of the server's capabilities that announces the method and
  // its value; none when `provider` is null. Announced to a client the row
  // serves, and to every client when the row has a plain form.
  const char* provider = nullptr;
  Announce announce = nullptr;
  // What a client the row serves gets. Must not throw.
  Handle handle = nullptr;
  // What any other client gets; null for the error MethodNotFound, as for a
  // method the server does not have.
  Handle plain = nullptr;
};

// Every method the server has, in the order dispatch looks them up.
std::span<const MethodRow> MethodRows();

// The server's capabilities, the result of "initialize": the announcement of
// each row `session` serves or has a plain form for, with "positionEncoding":
// "utf-8" for a client that settled on it.
Json Capabilities(bool announceUtf8, const Session& session);

// Not thread-safe: one transport thread calls it.
class Methods final : public Handler {
 public:
  // Hands `request` to its row of MethodRows() (names compared exactly): its
  // handler for a client the row serves, else its plain form or, without
  // one, the error MethodNotFound, as for a method not in the rows. After a
  // "shutdown", any method but "exit" gets the error InvalidRequest. A
  // notification's error is never written: it has no id.
  Reply HandleMessage(Request& request) override;

  const DocumentStore& Documents() const { return session_.documents; }

 private:
  Session session_;
};

}  // namespace qel::lsp
