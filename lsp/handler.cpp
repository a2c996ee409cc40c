// Method dispatch, and the methods that only hand a document or a request to
// a feature.
#include "lsp/handler.hpp"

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
      {"textDocument/completion", &Methods::completion},
      {"textDocument/hover", &Methods::hover},
      {"textDocument/didOpen", &Methods::didOpen},
      {"textDocument/didChange", &Methods::didChange},
  };
  for (const auto& [name, method] : kMethods) {
    if (name == request.method) return (this->*method)(request);
  }
  return {};
}

Reply Methods::initialize(Request&) { return Reply::Result(Capabilities()); }

Reply Methods::completion(Request&) { return Reply::Result(ProvideCompletion()); }

Reply Methods::hover(Request&) { return Reply::Result(ProvideHover()); }

Reply Methods::didOpen(Request& request) {
  const auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  return Reply::Notify(RunDiagnostics(update->uri, update->text));
}

Reply Methods::didChange(Request& request) {
  const auto update = ReadDocumentUpdate(request.params);
  if (!update) return {};
  return Reply::Notify(RunDiagnostics(update->uri, update->text));
}

}  // namespace qel::lsp
