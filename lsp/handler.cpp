// Method dispatch, the session's lifecycle, and the methods that only hand a
// document or a request to a feature.
#include "lsp/handler.hpp"

#include <string>
#include <utility>

namespace qel::lsp {

Json Capabilities() {
  return Json{{"capabilities",
               {{"completionProvider", {{"triggerCharacters", Json::array({"."})}}},
                {"hoverProvider", true},
                {"textDocumentSync", 1}}}};  // 1: whole-text synchronisation
}

Reply Methods::HandleMessage(Request& request) {
  using Method = Reply (Methods::*)(Request&);
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"initialize", &Methods::initialize},
      {"shutdown", &Methods::shutdown},
      {"exit", &Methods::exit},
      {"textDocument/completion", &Methods::completion},
      {"textDocument/hover", &Methods::hover},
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
  return Reply::Error(kMethodNotFound, "Method not found: " + std::string(request.method));
}

// The reply is the same for every client; what it asked for is kept.
Reply Methods::initialize(Request& request) {
  diagnostics_ =
      ReadChecksWanted(request.params) ? DiagnosticsKind::Checks : DiagnosticsKind::ParseError;
  return Reply::Result(Capabilities());
}

Reply Methods::shutdown(Request&) {
  shutDown_ = true;
  return Reply::Result(nullptr);
}

Reply Methods::exit(Request&) { return Reply::Exit(shutDown_ ? 0 : 1); }

Reply Methods::completion(Request&) { return Reply::Result(ProvideCompletion()); }

Reply Methods::hover(Request&) { return Reply::Result(ProvideHover()); }

Reply Methods::didOpen(Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = documents_.Open(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, diagnostics_));
}

Reply Methods::didChange(Request& request) {
  auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  const Document& doc = documents_.Change(update->uri, update->version, std::move(update->text));
  return Reply::Notify(RunDiagnostics(update->uri, doc.text, diagnostics_));
}

// The editor may still show the closed document's diagnostics: they are cleared.
Reply Methods::didClose(Request& request) {
  const auto uri = ReadDocumentUri(request.params);
  if (!uri) return {};
  documents_.Close(*uri);
  return Reply::Notify(ClearDiagnostics(*uri));
}

}  // namespace qel::lsp
