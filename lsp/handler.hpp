// The language server's methods: what each request asks for, and the reply.
// Knows nothing about framing (transport.hpp writes the replies); keeps the
// open documents between messages.
#pragma once

#include <span>
#include <string_view>

#include "lsp/documents.hpp"
#include "lsp/protocol.hpp"

namespace qel::lsp {

// Not thread-safe: one transport thread calls it.
class Methods final : public Handler {
 public:
  // Answers "initialize", "textDocument/completion" and "textDocument/hover";
  // keeps the documents of "textDocument/didOpen", "textDocument/didChange"
  // and "textDocument/didClose", and publishes diagnostics for the first two.
  // Every other method (names compared exactly) gets an empty reply.
  Reply HandleMessage(Request& request) override;

  const DocumentStore& Documents() const { return documents_; }

 private:
  Reply initialize(Request& request);
  Reply completion(Request& request);
  Reply hover(Request& request);
  Reply didOpen(Request& request);
  Reply didChange(Request& request);
  Reply didClose(Request& request);

  DocumentStore documents_;
};

// The server's capabilities, the result of "initialize".
Json Capabilities();

// The completion list, the same anywhere in any document: the keywords, the
// connection fields, then the directives.
Json ProvideCompletion();

// The order completion offers keywords in. Which words are keywords is the
// lexer's to say (lexer::ReservedWords); one missing here comes after these.
std::span<const std::string_view> KeywordOrder();

// The answer to a hover request: always null.
Json ProvideHover();

// The publishDiagnostics notification for the document `uri` holding `text`:
// its first parse error, or an empty list.
Notification RunDiagnostics(std::string_view uri, std::string_view text);

}  // namespace qel::lsp
