// Semantic tokens: only what a grammar of regular expressions cannot tell
// apart, for a client that declared them. The types and modifiers:
//   variable              a global (readonly: listeners never change one) or
//                         a listener's variable; declaration where a global
//                         is bound or a variable first assigned
//   parameter             conn, and the name in a listener's brackets (declaration)
//   function              a listener's name (declaration)
//   property              a member after "conn." (or after another name)
//   operator              `in` testing membership (elsewhere `in` is a name)
//   macro                 a directive's key
//   regexp                a text read as a set: after `in`, or a global's
//                         whole value that some `in` tests
// Keywords, comments, texts and numbers are left to the editor's grammar.
// Positions and lengths count the client's units; a set written over
// several lines is one token per line.
#include <cstdint>
#include <optional>

#include "lsp/features.hpp"
#include "lsp/providers.hpp"

namespace qel::lsp {
namespace {

enum TokenType : std::uint32_t {
  kVariable,
  kParameter,
  kFunction,
  kProperty,
  kOperator,
  kMacro,
  kRegexp,
};
constexpr const char* kTypeNames[] = {"variable", "parameter", "function", "property",
                                      "operator", "macro",     "regexp"};

enum Modifier : std::uint32_t {
  kDeclaration = 1u << 0,
  kReadonly = 1u << 1,
};
constexpr const char* kModifierNames[] = {"declaration", "readonly"};

struct Kind {
  std::uint32_t type;
  std::uint32_t modifiers = 0;
};

std::optional<Kind> kindOf(const Outline& o, const Word& w) {
  const bool global = w.symbol >= 0 && o.symbols[static_cast<std::size_t>(w.symbol)].global;
  switch (w.role) {
    case Role::DirectiveKey:
      return Kind{kMacro};
    case Role::ListenerName:
      return Kind{kFunction, kDeclaration};
    case Role::Parameter:
      return Kind{kParameter, kDeclaration};
    case Role::Conn:
      return Kind{kParameter};
    case Role::Field:
    case Role::Member:
      return Kind{kProperty};
    case Role::GlobalName:
      return Kind{kVariable, kDeclaration | kReadonly};
    case Role::LocalName:
      return Kind{kVariable, kDeclaration};
    case Role::Name:
      return Kind{kVariable, global ? kReadonly : 0u};
    case Role::InOperator:
      return Kind{kOperator};
    case Role::SetText:
      return Kind{kRegexp};
    default:
      return std::nullopt;
  }
}

// The tokens in the protocol's relative form: each as five numbers, its line
// and start after the last token's.
class Encoder {
 public:
  Encoder(std::string_view text, PositionEncoding encoding)
      : text_(text), encoding_(encoding), places_(text, encoding) {}

  // The bytes [begin, end) on one line.
  void Add(std::size_t begin, std::size_t end, Kind kind) {
    if (end <= begin) return;
    const Place at = places_.At(begin);
    const std::int64_t length = Characters(text_.substr(begin, end - begin), encoding_);
    data_.push_back(at.line - line_);
    data_.push_back(at.line == line_ ? at.character - character_ : at.character);
    data_.push_back(length);
    data_.push_back(kind.type);
    data_.push_back(kind.modifiers);
    line_ = at.line;
    character_ = at.character;
  }

  // The bytes [begin, end), one token per line.
  void AddLines(std::size_t begin, std::size_t end, Kind kind) {
    while (begin < end) {
      // Looked for within the token only: a line may be the whole text.
      std::size_t lineEnd = text_.substr(begin, end - begin).find('\n');
      lineEnd = lineEnd == std::string_view::npos ? end : begin + lineEnd;
      std::size_t pieceEnd = lineEnd;
      if (pieceEnd > begin && text_[pieceEnd - 1] == '\r') --pieceEnd;
      Add(begin, pieceEnd, kind);
      begin = lineEnd + 1;
    }
  }

  Json Take() { return {{"data", std::move(data_)}}; }

 private:
  std::string_view text_;
  PositionEncoding encoding_;
  PlaceFinder places_;
  Json data_ = Json::array();
  std::int64_t line_ = 0;
  std::int64_t character_ = 0;
};

}  // namespace

Json SemanticTokensLegend() {
  return {{"tokenTypes", kTypeNames}, {"tokenModifiers", kModifierNames}};
}

Json SemanticTokens(const Document& document, PositionEncoding encoding) {
  const Outline o = MakeOutline(document.text);
  Encoder tokens(o.text, encoding);
  for (const Word& w : o.words) {
    if (const std::optional<Kind> kind = kindOf(o, w)) tokens.AddLines(w.begin, w.end, *kind);
  }
  return tokens.Take();
}

}  // namespace qel::lsp
