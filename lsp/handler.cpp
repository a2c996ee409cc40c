// Dispatch to the method rows, the capabilities derived from them, and the
// session's look-ups that the rows share.
#include "lsp/handler.hpp"

#include <cstddef>
#include <string>

namespace qel::lsp {

bool Session::Serves(const MethodRow& row) const {
  if (row.declaredBy.when == Capability::When::Always) return true;
  // The index is the row's distance from the first row, so `row` has to be a reference into
  // MethodRows() itself; a copy would give a meaningless index. The third row gives 2 and reads
  // declared[2].
  const auto i = static_cast<std::size_t>(&row - MethodRows().data());
  // Before the first "initialize" `declared` is empty, so the size test fails and a row that needs
  // a capability counts as not served.
  return i < declared.size() && declared[i];
}

const Document* Session::Find(const DocumentParams& params) const {
  return documents.Find(params.uri);
}

std::optional<DocumentPlace> Session::Place(const PositionParams& params) const {
  if (params.line < 0) return std::nullopt;
  const Document* doc = documents.Find(params.uri);
  if (!doc) return std::nullopt;
  const std::string_view line = LineAt(doc->text, params.line);
  const std::size_t column = ByteColumn(line, params.character, encoding);
  return DocumentPlace{*doc, params.line, column,
                       OffsetAt(doc->text, params.line, params.character, encoding), params.uri};
}

Json Capabilities(bool announceUtf8, const Session& session) {
  Json capabilities = Json::object();
  for (const MethodRow& row : MethodRows()) {
    // A row with a plain form is announced even to a client it does not serve, because
    // HandleMessage still answers that client through `plain`.
    if (row.provider && (row.plain || session.Serves(row))) {
      capabilities[row.provider] = row.announce(session);
    }
  }
  if (announceUtf8) capabilities["positionEncoding"] = "utf-8";
  return Json{{"capabilities", std::move(capabilities)}};
}

Reply Methods::HandleMessage(Request& request) {
  if (session_.shutDown && request.method != "exit") {
    return Reply::Error(kInvalidRequest, "Server is shut down");
  }
  for (const MethodRow& row : MethodRows()) {
    if (row.method != request.method) continue;
    if (session_.Serves(row)) return row.handle(session_, request);
    if (row.plain) return row.plain(session_, request);
    // Neither form applies: the search ends and falls through to the same error as an unknown
    // name.
    break;
  }
  return Reply::Error(kMethodNotFound, "Method not found: " + std::string(request.method));
}

}  // namespace qel::lsp
