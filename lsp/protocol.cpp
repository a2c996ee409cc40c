// Reading the params of requests: every member is tested for its kind before
// use, so no client input can make the JSON library throw.
#include "lsp/protocol.hpp"

#include <limits>

namespace qel::lsp {
namespace {

// The member `name` of `object` when it is text, else null.
std::string* textMember(Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// The "textDocument" object of a request's params, or null.
template <class J>
J* textDocument(J& params) {
  if (!params.is_object()) return nullptr;
  const auto doc = params.find("textDocument");
  return doc != params.end() && doc->is_object() ? &*doc : nullptr;
}

// The member `name` of `object` when `object` is an object, else null.
const Json* member(const Json* object, const char* name) {
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// The member `name` of `object` when it is an integer that fits in 64 bits.
std::optional<std::int64_t> integerMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<DocumentUpdate> ReadDocumentUpdate(Json& params) {
  Json* doc = textDocument(params);
  if (!doc) return std::nullopt;
  DocumentUpdate update;
  if (std::string* uri = textMember(*doc, "uri")) update.uri = *uri;
  update.version = integerMember(*doc, "version");
  std::string* text = textMember(*doc, "text");
  if (!text || text->empty()) {
    text = nullptr;
    const auto changes = params.find("contentChanges");
    if (changes != params.end() && changes->is_array() && !changes->empty() &&
        (*changes)[0].is_object()) {
      text = textMember((*changes)[0], "text");
    }
  }
  if (text) update.text = std::move(*text);
  return update;
}

bool ReadChecksWanted(const Json& params) {
  const Json* checks = member(member(&params, "initializationOptions"), "checks");
  if (checks && checks->is_boolean()) return checks->get<bool>();
  const Json* publish =
      member(member(member(&params, "capabilities"), "textDocument"), "publishDiagnostics");
  return publish && publish->is_object();
}

std::optional<PositionEncoding> ReadPositionEncoding(const Json& params) {
  const Json* capabilities = member(&params, "capabilities");
  const Json* textDocument = member(capabilities, "textDocument");
  if (!textDocument || !textDocument->is_object()) return std::nullopt;
  const Json* offered = member(member(capabilities, "general"), "positionEncodings");
  if (offered && offered->is_array()) {
    for (const Json& encoding : *offered) {
      if (encoding.is_string() && encoding.get_ref<const std::string&>() == "utf-8") {
        return PositionEncoding::Utf8;
      }
    }
  }
  return PositionEncoding::Utf16;
}

std::optional<std::string> ReadDocumentUri(const Json& params) {
  const Json* doc = textDocument(params);
  if (!doc) return std::nullopt;
  const auto uri = doc->find("uri");
  return uri != doc->end() && uri->is_string() ? uri->get<std::string>() : std::string();
}

std::optional<TextDocumentPosition> ReadTextDocumentPosition(const Json& params) {
  const Json* uri = member(member(&params, "textDocument"), "uri");
  const Json* position = member(&params, "position");
  if (!uri || !uri->is_string() || !position || !position->is_object()) return std::nullopt;
  const auto line = integerMember(*position, "line");
  const auto character = integerMember(*position, "character");
  if (!line || !character) return std::nullopt;
  return TextDocumentPosition{uri->get<std::string>(), *line, *character};
}

namespace {

// The member found by following `path` from `params`, or null.
const Json* memberAt(const Json& params, std::initializer_list<const char*> path) {
  const Json* at = &params;
  for (const char* name : path) {
    at = member(at, name);
    if (!at) return nullptr;
  }
  return at;
}

bool isObject(const Json* value) { return value && value->is_object(); }

}  // namespace

bool ReadFlag(const Json& params, std::initializer_list<const char*> path) {
  const Json* flag = memberAt(params, path);
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::optional<std::string> ReadText(const Json& params, std::initializer_list<const char*> path) {
  const Json* text = memberAt(params, path);
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

ClientFeatures ReadClientFeatures(const Json& params) {
  ClientFeatures f;
  const Json* declared = memberAt(params, {"capabilities", "textDocument"});
  if (!isObject(declared)) return f;
  const auto has = [&](const char* name) { return isObject(member(declared, name)); };
  f.completion = has("completion");
  f.snippets =
      f.completion && ReadFlag(*declared, {"completion", "completionItem", "snippetSupport"});
  f.hover = has("hover");
  if (const Json* formats = memberAt(*declared, {"hover", "contentFormat"});
      formats && formats->is_array()) {
    for (const Json& kind : *formats) {
      if (kind == "markdown" || kind == "plaintext") {
        f.hoverFormat = kind == "markdown" ? MarkupKind::Markdown : MarkupKind::PlainText;
        break;
      }
    }
  }
  f.documentSymbol = has("documentSymbol");
  f.hierarchicalSymbols =
      f.documentSymbol &&
      ReadFlag(*declared, {"documentSymbol", "hierarchicalDocumentSymbolSupport"});
  f.definition = has("definition");
  f.references = has("references");
  f.rename = has("rename");
  f.prepareRename = f.rename && ReadFlag(*declared, {"rename", "prepareSupport"});
  f.documentChanges =
      ReadFlag(params, {"capabilities", "workspace", "workspaceEdit", "documentChanges"});
  f.formatting = has("formatting");
  if (const Json* full = memberAt(*declared, {"semanticTokens", "requests", "full"})) {
    f.semanticTokens =
        has("semanticTokens") && ((full->is_boolean() && full->get<bool>()) || full->is_object());
  }
  return f;
}

Json Notification::Params() const {
  if (encodedParams.empty()) return params;
  return Json::parse(encodedParams);
}

}  // namespace qel::lsp
