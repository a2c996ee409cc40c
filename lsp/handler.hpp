// The language server's methods: what a decoded message asks for, and the
// answer. Knows nothing about framing; keeps no state between messages.
#pragma once

#include <string>

#include "lsp/server.hpp"

namespace qel::lsp {

// Answers "initialize", "textDocument/completion" and "textDocument/hover",
// publishes diagnostics for "textDocument/didOpen" and "textDocument/didChange",
// and ignores every other method (names compared exactly).
void HandleMessage(const Json& message, Output& out, const std::string& method);

// The server's capabilities, the result of "initialize".
Json Capabilities();

// The 31 completion items: keywords, connection fields, then the directives.
Json ProvideCompletion(const Json& message);

// The answer to a hover request: always null.
Json ProvideHover(const Json& message);

// Parses the document a didOpen or didChange carries and publishes at most one
// diagnostic for it.
void RunDiagnostics(const Json& message, Output& out);

}  // namespace qel::lsp
