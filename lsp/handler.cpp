#include "lsp/handler.hpp"

namespace qel::lsp {

Json Capabilities() {
  return Json{{"capabilities",
               {{"completionProvider", {{"triggerCharacters", Json::array({"."})}}},
                {"hoverProvider", true},
                {"textDocumentSync", 1}}}};  // 1: full-text synchronisation
}

void HandleMessage(const Json& message, Output& out, const std::string& method) {
  const auto it = message.find("id");
  const Json* id = it == message.end() ? nullptr : &*it;
  if (method == "initialize") {
    respond(out, id, Capabilities());
  } else if (method == "textDocument/completion") {
    respond(out, id, ProvideCompletion(message));
  } else if (method == "textDocument/hover") {
    respond(out, id, ProvideHover(message));
  } else if (method == "textDocument/didOpen" || method == "textDocument/didChange") {
    RunDiagnostics(message, out);
  }
}

}  // namespace qel::lsp
