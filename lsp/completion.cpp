// Completion: for a client that declared it, what the text before the cursor
// asks for; for any other, the same list everywhere in a document, made from
// the vocabularies the lexer, the bytecode and the parser define.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "directives/directives.hpp"
#include "lexer/lexer.hpp"
#include "lsp/outline.hpp"
#include "lsp/providers.hpp"
#include "parser/operators.hpp"

namespace qel::lsp {
namespace {

using lexer::TokenType;

// Editors list items in the order given: declarations, conditions, actions,
// then the words reserved for later. The token table groups words by their
// token types instead.
constexpr std::string_view kKeywordOrder[] = {
    "listener", "global", "if",  "then",   "end", "else", "and",   "or",    "not", "accept", "drop",
    "append",   "remove", "new", "return", "fn",  "for",  "while", "break", "as",  "goto"};

// Completion item kinds of the protocol.
constexpr int kConstructorKind = 4;
constexpr int kFieldKind = 5;
constexpr int kVariableKind = 6;
constexpr int kClassKind = 7;
constexpr int kValueKind = 12;
constexpr int kKeywordKind = 14;
constexpr int kConstantKind = 21;
constexpr int kOperatorKind = 24;

// The protocol's InsertTextFormat of a snippet.
constexpr int kSnippetFormat = 2;

// The lexer's keywords: kKeywordOrder's words first, in that order, then any
// other, in table order. Words the lexer does not call keywords are left out.
std::vector<std::string_view> orderedKeywords() {
  std::vector<std::string_view> keywords;
  for (const lexer::ReservedWord& w : lexer::ReservedWords()) {
    if (w.Mask & lexer::typeBit(lexer::TokenType::KEYWORD)) keywords.push_back(w.Word);
  }
  auto contains = [](const auto& list, std::string_view word) {
    return std::ranges::find(list, word) != std::ranges::end(list);
  };
  std::vector<std::string_view> words;
  for (std::string_view word : kKeywordOrder) {
    if (contains(keywords, word)) words.push_back(word);
  }
  for (std::string_view word : keywords) {
    if (!contains(kKeywordOrder, word)) words.push_back(word);
  }
  return words;
}

// What the cursor's place asks for.
enum class Wanted {
  Nothing,
  TopLevel,         // a declaration or a directive
  Statement,        // a statement of a listener
  Operand,          // a value in a listener
  GlobalOperand,    // a value in a global's expression
  Operator,         // what follows a complete operand
  ConditionGoesOn,  // the same in an if's condition, where "then" may follow
  Fields,           // a member of conn
  Parameter,        // the name in a listener's brackets
  TypeName,         // the type after "new"
  GlobalTypeName,   // the same in a global's expression
};

class Items {
 public:
  explicit Items(const ClientFeatures& features) : snippets_(features.snippets) {}

  void Keyword(std::string_view word, std::string_view snippet = {}) {
    Json item = {{"label", word}, {"kind", kKeywordKind}};
    if (snippets_ && !snippet.empty()) {
      item["insertText"] = snippet;
      item["insertTextFormat"] = kSnippetFormat;
    }
    items_.push_back(std::move(item));
  }
  void Add(std::string_view label, int kind, std::string_view detail) {
    items_.push_back({{"label", label}, {"kind", kind}, {"detail", detail}});
  }
  // An item whose text differs from its label: a snippet when the client
  // takes them, else `plain`.
  void Insert(std::string_view label, int kind, std::string_view detail, std::string_view plain,
              std::string_view snippet) {
    Json item = {{"label", label}, {"kind", kind}, {"detail", detail}, {"insertText", plain}};
    if (snippets_ && !snippet.empty()) {
      item["insertText"] = snippet;
      item["insertTextFormat"] = kSnippetFormat;
    }
    items_.push_back(std::move(item));
  }
  Json Take() { return std::move(items_); }

 private:
  bool snippets_;
  Json items_ = Json::array();
};

void topLevel(Items& items) {
  items.Keyword("listener", "listener ${1:Name}(conn) {\n\t$0\n}");
  items.Keyword("global", "global ${1:name} = $0");
  for (const directives::DirectiveInfo& d : directives::kDirectives) items.Keyword(d.key);
}

// The listener whose body holds the word `w`, or -1.
std::int32_t listenerOf(const Outline& o, std::size_t w) {
  std::int32_t found = -1;
  for (std::size_t i = 0; i < o.listeners.size() && o.listeners[i].keyword < w; ++i) {
    found = static_cast<std::int32_t>(i);
  }
  return found;
}

// The globals, then the variables of `listener` assigned before `cursor`
// (a variable hides a global of its name).
void names(Items& items, const Outline& o, std::int32_t listener, std::size_t cursor) {
  std::vector<std::string_view> locals;  // one symbol per name and listener: no repeats
  std::unordered_set<std::string_view> hidden;
  for (const Symbol& s : o.symbols) {
    if (!s.global && s.listener == listener && s.assigned <= cursor) {
      locals.push_back(s.name);
      hidden.insert(s.name);
    }
  }
  for (const Symbol& s : o.symbols) {
    if (s.global && !hidden.contains(s.name)) items.Add(s.name, kConstantKind, "global");
  }
  for (std::string_view name : locals) items.Add(name, kVariableKind, "variable");
}

void literals(Items& items) {
  items.Add("true", kValueKind, "the text \"true\"");
  items.Add("false", kValueKind, "the text \"false\"");
  items.Insert("new List()", kConstructorKind, "a new empty List", "new List()", {});
}

// The operators an operand may start with (`not`), last.
void prefixOperators(Items& items) {
  for (const parser::OperatorInfo& op : parser::kOperators) {
    if (op.compiles && op.fixity == parser::Fixity::Prefix) {
      items.Add(op.text, kOperatorKind, op.description);
    }
  }
}

bool wordLike(const Word& w) {
  return w.Is(TokenType::IDENT) || w.Is(TokenType::DIRECTIVE) || w.role == Role::Keyword;
}

// A word that ends an operand: a name, a member, a literal, or the ")" of "new T()".
bool endsOperand(const Word& w) {
  return w.Is(TokenType::IDENT) || w.Is(TokenType::STRING) || w.Is(TokenType::NUMERIC) ||
         w.Is(TokenType::BOOLEAN) || w.Is(TokenType::C_BRACKET_CLOSE);
}

// The last word before `w` that is not a comment, or kNoWord.
std::size_t codeBefore(const Outline& o, std::size_t w) {
  while (w > 0) {
    --w;
    if (o.words[w].role != Role::Comment) return w;
  }
  return kNoWord;
}

// Whether the cursor is inside a text or a comment, or after a quote on its
// line that no other closes.
bool inTextOrComment(const Outline& o, std::size_t cursor) {
  const std::size_t before = o.WordBefore(cursor);
  const std::size_t next = before == kNoWord ? 0 : before + 1;
  if (next < o.words.size() && o.words[next].begin < cursor &&
      (o.words[next].Is(TokenType::STRING) || o.words[next].role == Role::Comment)) {
    return true;
  }
  if (before == kNoWord) return false;
  if (o.words[before].role == Role::Comment && o.words[before].end == cursor) return true;
  const std::size_t lineStart = o.text.rfind('\n', cursor == 0 ? 0 : cursor - 1);
  for (std::size_t w = before + 1; w-- > 0;) {
    const Word& word = o.words[w];
    if (lineStart != std::string_view::npos && word.begin <= lineStart) break;
    if (word.types == 0 && (o.TextOf(w) == "'" || o.TextOf(w) == "\"")) return true;
  }
  return false;
}

Wanted wanted(const Outline& o, std::size_t cursor) {
  std::size_t prev = o.WordBefore(cursor);
  if (prev != kNoWord && o.words[prev].role == Role::Comment) prev = codeBefore(o, prev);
  // A word that ends at the cursor is being typed: what comes before it decides.
  if (prev != kNoWord && o.words[prev].end == cursor && wordLike(o.words[prev])) {
    prev = codeBefore(o, prev);
  }
  if (prev == kNoWord) return Wanted::TopLevel;
  const Word& w = o.words[prev];
  const std::string_view text = o.TextOf(prev);
  if (w.Is(TokenType::DOT)) {
    const std::size_t object = codeBefore(o, prev);
    return object != kNoWord && o.words[object].role == Role::Conn ? Wanted::Fields
                                                                   : Wanted::Nothing;
  }
  switch (w.context) {
    case Context::TopLevel:
      return Wanted::TopLevel;
    case Context::Directive:
      return w.role == Role::DirectiveKey ? Wanted::Nothing : Wanted::TopLevel;
    case Context::GlobalHead:
      return w.Is(TokenType::ASSIGNMENT) ? Wanted::GlobalOperand : Wanted::Nothing;
    case Context::ListenerHead:
      if (w.Is(TokenType::C_BRACKET_OPEN)) return Wanted::Parameter;
      return w.Is(TokenType::P_BRACKET_OPEN) ? Wanted::Statement : Wanted::Nothing;
    case Context::Body:
    case Context::Condition:
    case Context::GlobalValue:
      break;
  }
  const bool global = w.context == Context::GlobalValue;
  const Wanted operand = global ? Wanted::GlobalOperand : Wanted::Operand;
  // A "(" opens a group, but for the one of `new T(`.
  if (w.Is(TokenType::C_BRACKET_OPEN)) {
    const std::size_t type = codeBefore(o, prev);
    const std::size_t keyword = type == kNoWord ? kNoWord : codeBefore(o, type);
    const bool ofNew = keyword != kNoWord && o.words[type].Is(TokenType::IDENT) &&
                       o.words[keyword].role == Role::Keyword && o.TextOf(keyword) == "new";
    return ofNew ? Wanted::Nothing : operand;
  }
  if (w.role == Role::Keyword && !w.Is(TokenType::BOOLEAN)) {
    const parser::OperatorInfo* op = parser::FindWordOperator(text);
    if (text == "if" || op || text == "append" || text == "remove") {
      return operand;
    }
    if (text == "new") return global ? Wanted::GlobalTypeName : Wanted::TypeName;
    return Wanted::Statement;  // then, else, end, accept, drop
  }
  if (w.role == Role::InOperator || w.Is(TokenType::LOGICAL) || w.Is(TokenType::ARITHMETIC) ||
      w.Is(TokenType::ASSIGNMENT)) {
    return operand;
  }
  // `in` after an operand with nothing after it yet: the operator being written.
  if (const parser::OperatorInfo* op = parser::FindWordOperator(text);
      op && op->spelling == parser::Spelling::Name && w.Is(TokenType::IDENT)) {
    const std::size_t before = codeBefore(o, prev);
    if (before != kNoWord && endsOperand(o.words[before])) return operand;
  }
  if (!endsOperand(w)) return Wanted::Nothing;
  if (w.context == Context::Condition) return Wanted::ConditionGoesOn;
  // On a later line, a new statement (or declaration) is likelier than an operator.
  if (o.text.substr(w.end, cursor - w.end).find('\n') == std::string_view::npos) {
    return Wanted::Operator;
  }
  return global ? Wanted::TopLevel : Wanted::Statement;
}

}  // namespace

std::span<const std::string_view> KeywordOrder() { return kKeywordOrder; }

Json ProvideCompletion(const std::optional<DocumentPlace>&) {
  static const std::vector<std::string_view> keywords = orderedKeywords();
  Json items = Json::array();
  for (std::string_view k : keywords) items.push_back({{"label", k}, {"kind", kKeywordKind}});
  for (const bytecode::ConnField& f : bytecode::kConnFields) {
    items.push_back(
        {{"label", f.name}, {"kind", kFieldKind}, {"detail", "conn." + std::string(f.name)}});
  }
  // The list every client gets stays as it always was: the directives it
  // has always named, not every row of the table.
  for (const directives::DirectiveInfo& d : directives::kDirectives) {
    if (d.plainCompletion) items.push_back({{"label", d.key}, {"kind", kKeywordKind}});
  }
  return items;
}

Json CompleteInContext(const DocumentPlace& at, const ClientFeatures& features) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t cursor = at.offset;
  Items items(features);
  if (inTextOrComment(o, cursor)) return items.Take();
  const Wanted want = wanted(o, cursor);
  switch (want) {
    case Wanted::Nothing:
      break;
    case Wanted::TopLevel:
      topLevel(items);
      break;
    case Wanted::Statement:
      items.Keyword("if", "if ${1:condition} then\n\t$0\nend");
      items.Keyword("accept");
      items.Keyword("drop");
      items.Keyword("append");
      items.Keyword("remove");
      names(items, o, listenerOf(o, o.WordBefore(cursor)), cursor);
      break;
    case Wanted::Operand:
      names(items, o, listenerOf(o, o.WordBefore(cursor)), cursor);
      items.Add("conn", kVariableKind, "the connection");
      literals(items);
      prefixOperators(items);
      break;
    case Wanted::GlobalOperand:
      literals(items);
      items.Insert("new AddressSet('\u2026')", kConstructorKind,
                   "a set of addresses read from a file when the policy loads",
                   "new AddressSet('')", "new AddressSet('${1:file}')");
      prefixOperators(items);
      break;
    case Wanted::ConditionGoesOn:
    case Wanted::Operator:
      // The operators that compile and follow an operand, with what each gives.
      for (const parser::OperatorInfo& op : parser::kOperators) {
        if (op.compiles && op.fixity == parser::Fixity::Infix) {
          items.Add(op.text, kOperatorKind, op.description);
        }
      }
      if (want == Wanted::ConditionGoesOn) items.Keyword("then");
      break;
    case Wanted::Fields: {
      Json list = Json::array();
      for (const bytecode::ConnField& f : bytecode::kConnFields) {
        list.push_back({{"label", f.name},
                        {"kind", kFieldKind},
                        {"detail", f.kind == bytecode::FieldKind::Integer ? "number" : "text"},
                        {"documentation", f.description}});
      }
      return list;
    }
    case Wanted::Parameter:
      items.Add("conn", kVariableKind, "the connection");
      break;
    case Wanted::TypeName:
    case Wanted::GlobalTypeName:
      items.Add("List", kClassKind, "a List");
      if (want == Wanted::GlobalTypeName) {
        items.Add("AddressSet", kClassKind, "a set of addresses read from a file");
      }
      break;
  }
  return items.Take();
}

}  // namespace qel::lsp
