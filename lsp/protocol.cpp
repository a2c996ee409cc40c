// Reading the params of messages: every member is tested for its kind before
// use, so no client input can make the JSON library throw.
#include "lsp/protocol.hpp"

#include <limits>

namespace qel::lsp {
namespace {

// The member `name` of `object` when it is text, else null.
std::string* textMember(Json& object, const char* name) {
  // The pointer leads into `object` itself, not to a copy, so ReadDocumentUpdate can move the
  // string out through it. It holds only while that member stays in place.
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// The "textDocument" object of a request's params, or null.
template <class J>
J* textDocument(J& params) {
  // J is Json or const Json, and the result has the same constness: ReadDocumentUpdate needs a
  // document it can change, ReadDocumentUri only reads.
  if (!params.is_object()) return nullptr;
  const auto doc = params.find("textDocument");
  return doc != params.end() && doc->is_object() ? &*doc : nullptr;
}

// The member `name` of `object` when `object` is an object, else null.
const Json* member(const Json* object, const char* name) {
  // Null is accepted so that calls can be nested: a step missing anywhere along a path comes out
  // as null at the end, with no test in between.
  if (!object || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// `value` when it is an integer that fits in 64 bits.
std::optional<std::int64_t> asInteger(const Json& value) {
  // Tested first because is_number_integer is true for unsigned numbers too: 9223372036854775808
  // (2^63) read there as signed would turn negative, while here it gives nothing.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  // What is left is signed integers. A number with a fraction part, even 3.0, is not an integer
  // here.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<DocumentUpdate> ReadDocumentUpdate(Json& params) {
  Json* doc = textDocument(params);
  if (!doc) return std::nullopt;
  DocumentUpdate update;
  if (std::string* uri = textMember(*doc, "uri")) update.uri = *uri;
  if (const auto version = doc->find("version"); version != doc->end()) {
    update.version = asInteger(*version);
  }
  std::string* text = textMember(*doc, "text");
  // With an empty "text" and no usable change, `text` stays null and the update carries an empty
  // text, so opening an empty document still gives an update.
  if (!text || text->empty()) {
    text = nullptr;
    const auto changes = params.find("contentChanges");
    // `params` is known to be an object here, since textDocument found a member in it. The array
    // must be tested for emptiness before its element 0 is touched.
    if (changes != params.end() && changes->is_array() && !changes->empty() &&
        (*changes)[0].is_object()) {
      text = textMember((*changes)[0], "text");
    }
  }
  // From here on the string inside `params` is moved from; a caller must not read the text there
  // again.
  if (text) update.text = std::move(*text);
  return update;
}

bool ReadChecksWanted(const Json& params) {
  const Json* checks = member(member(&params, "initializationOptions"), "checks");
  // A boolean false settles it too: it turns the findings off even for a client that declares
  // publishDiagnostics.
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
    // The client's order of preference is not weighed: ["utf-16", "utf-8"] still gives Utf8, which
    // needs no conversion from the parser's byte columns.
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

namespace {

// The member found by following `path` from `params`, or null.
const Json* memberAt(const Json& params, std::initializer_list<const char*> path) {
  // An empty path gives `params` itself.
  const Json* at = &params;
  for (const char* name : path) {
    at = member(at, name);
    if (!at) return nullptr;
  }
  return at;
}

bool isObject(const Json* value) { return value && value->is_object(); }

// True when the member at `path` is the boolean true.
bool isTrue(const Json& params, std::initializer_list<const char*> path) {
  const Json* flag = memberAt(params, path);
  return flag && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

bool Declares(const Json& params, const Capability& capability) {
  // Answered before the params are looked at, so it holds even for a client that sent no
  // capabilities.
  if (capability.when == Capability::When::Always) return true;
  const Json* at = memberAt(params, {"capabilities", "textDocument"});
  // Null steps are skipped, so a path of one name stops one level below "textDocument". Once a
  // step is missing, `at` stays null through the remaining ones.
  for (const char* name : capability.path) {
    if (name) at = member(at, name);
  }
  if (!at) return false;
  const bool yes = at->is_boolean() && at->get<bool>();
  switch (capability.when) {
    case Capability::When::Always:
      return true;
    case Capability::When::Object:
      return at->is_object();
    case Capability::When::True:
      return yes;
    case Capability::When::TrueOrObject:
      return yes || at->is_object();
  }
  return false;
}

ClientFeatures ReadClientFeatures(const Json& params) {
  ClientFeatures f;
  const Json* declared = memberAt(params, {"capabilities", "textDocument"});
  // Without "textDocument" every option keeps its default, documentChanges included, although that
  // one is read from "workspace".
  if (!isObject(declared)) return f;
  f.snippets = isTrue(*declared, {"completion", "completionItem", "snippetSupport"});
  if (const Json* formats = memberAt(*declared, {"hover", "contentFormat"});
      formats && formats->is_array()) {
    for (const Json& kind : *formats) {
      // Comparing an element that is not text gives false and does not throw. The client's order
      // decides: ["plaintext", "markdown"] gives PlainText.
      if (kind == "markdown" || kind == "plaintext") {
        f.hoverFormat = kind == "markdown" ? MarkupKind::Markdown : MarkupKind::PlainText;
        break;
      }
    }
  }
  f.hierarchicalSymbols =
      isTrue(*declared, {"documentSymbol", "hierarchicalDocumentSymbolSupport"});
  f.documentChanges =
      isTrue(params, {"capabilities", "workspace", "workspaceEdit", "documentChanges"});
  return f;
}

// ---------------------------------------------------------------------------
// The binder

namespace {

// "position.line": the path as a message names it.
std::string pathText(std::initializer_list<const char*> path) {
  std::string text;
  for (const char* name : path) {
    if (!text.empty()) text += '.';
    text += name;
  }
  return text;
}

}  // namespace

const Json* ParamsReader::find(Path path) const {
  // After an error every read finds nothing, and the refusal that follows is dropped by refuse, so
  // the first error survives.
  return error_ ? nullptr : memberAt(params_, path);
}

void ParamsReader::refuse(Path path, std::string_view refusal, std::string_view what) {
  if (error_) return;
  // A given `refusal` is the whole message, without the prefix or the path.
  error_ = refusal.empty() ? "Invalid params: " + pathText(path) + std::string(what)
                           : std::string(refusal);
}

std::string ParamsReader::Text(Path path, std::string_view refusal) {
  const Json* text = find(path);
  if (text && text->is_string()) return text->get<std::string>();
  refuse(path, refusal, " must be a string");
  return {};
}

std::int64_t ParamsReader::Integer(Path path) {
  const Json* number = find(path);
  // Null means a missing member or an earlier error. It must be ruled out before asInteger, which
  // takes a reference.
  if (!number) {
    refuse(path, {}, " must be an integer");
    return 0;
  }
  if (const auto value = asInteger(*number)) return *value;
  // An integer past 64 bits is still an integer.
  refuse(path, {}, number->is_number_unsigned() ? " is out of range" : " must be an integer");
  return 0;
}

bool ParamsReader::Flag(Path path) const {
  // An earlier error also makes this false; being const, it cannot record one itself.
  const Json* flag = find(path);
  return flag && flag->is_boolean() && flag->get<bool>();
}

DocumentParams DocumentParams::Read(ParamsReader& reader) {
  return {reader.Text({"textDocument", "uri"})};
}

PositionParams PositionParams::Read(ParamsReader& reader) {
  PositionParams p;
  // The order of these reads decides which error is reported: with both uri and line missing, the
  // message names textDocument.uri. After a refusal the fields hold empty values, so the result
  // counts only once the reader's Error() has been checked, as Bind does.
  p.uri = reader.Text({"textDocument", "uri"});
  p.line = reader.Integer({"position", "line"});
  p.character = reader.Integer({"position", "character"});
  return p;
}

}  // namespace qel::lsp
