// Go to definition, find references and rename, for globals and listeners'
// variables. A name in a listener is the listener's variable from the first
// assignment to it on; before that, the global of that name, or when there is
// none the variable all the same. A global's definition is its line in force
// (the last that binds it); a variable's, its first assignment.
#include <string>
#include <vector>

#include "lsp/features.hpp"
#include "lsp/providers.hpp"
#include "parser/operators.hpp"

namespace qel::lsp {
namespace {

using lexer::TokenType;

bool namesVariable(const Word& w) {
  return w.symbol >= 0 &&
         (w.role == Role::GlobalName || w.role == Role::LocalName || w.role == Role::Name);
}

// The word at `offset` when it names a variable.
std::size_t variableAt(const Outline& o, std::size_t offset) {
  const std::size_t w = o.WordAt(offset);
  return w != kNoWord && namesVariable(o.words[w]) ? w : kNoWord;
}

// A word that defines its variable: a global's line, a variable's first assignment.
bool defines(const Word& w) { return w.role == Role::GlobalName || w.role == Role::LocalName; }

// For each word, the listener whose text holds it, or -1.
std::vector<std::int32_t> listenerOfWords(const Outline& o) {
  std::vector<std::int32_t> of(o.words.size(), -1);
  for (std::size_t i = 0; i < o.listeners.size(); ++i) {
    for (std::size_t w = o.listeners[i].keyword; w <= o.listeners[i].last; ++w) {
      of[w] = static_cast<std::int32_t>(i);
    }
  }
  return of;
}

// Why `newName` cannot replace the variable `symbol`'s name, or "".
std::string refusal(const Outline& o, std::int32_t symbol, std::string_view newName) {
  const Symbol& s = o.symbols[static_cast<std::size_t>(symbol)];
  const lexer::RowMatch m = newName.empty() ? lexer::RowMatch{} : lexer::matchToken(newName);
  const lexer::TypeMask types = m.Row >= 0 ? lexer::rowMask(static_cast<std::uint8_t>(m.Row)) : 0;
  if (newName.empty() || m.Length != newName.size()) {
    return "it is not a name (a letter or _, then letters, digits and _)";
  }
  if (!(types & lexer::typeBit(TokenType::IDENT))) return "it is a reserved word";
  if (newName == "conn") return "conn is the connection";
  if (const parser::OperatorInfo* op = parser::FindWordOperator(newName)) {
    return std::string(newName) + " would read as the " + std::string(parser::KindName(op->kind)) +
           " operator";
  }
  if (newName == s.name) return "";
  // Another variable of that name, or the name read where this one is,
  // would change what some name reads.
  for (const Symbol& other : o.symbols) {
    if (other.global && other.name == newName) return "a global has that name";
  }
  const std::vector<std::int32_t> listenerOf = listenerOfWords(o);
  std::vector<bool> affected(o.listeners.size(), false);
  for (std::size_t w = 0; w < o.words.size(); ++w) {
    if (o.words[w].symbol == symbol && listenerOf[w] >= 0) {
      affected[static_cast<std::size_t>(listenerOf[w])] = true;
    }
  }
  for (std::size_t w = 0; w < o.words.size(); ++w) {
    const Word& word = o.words[w];
    if ((word.role == Role::Name || word.role == Role::LocalName) && listenerOf[w] >= 0 &&
        affected[static_cast<std::size_t>(listenerOf[w])] && o.TextOf(w) == newName) {
      const ListenerEntry& l = o.listeners[static_cast<std::size_t>(listenerOf[w])];
      return "listener " +
             std::string(l.name == kNoWord ? std::string_view("?") : o.TextOf(l.name)) +
             " already uses that name";
    }
  }
  return "";
}

}  // namespace

Json FindDefinition(const DocumentPlace& at, PositionEncoding encoding) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t w = o.WordAt(at.offset);
  if (w == kNoWord) return nullptr;
  PlaceFinder places(o.text, encoding);
  const Word& word = o.words[w];
  if (namesVariable(word)) {
    return WordLocation(at.uri, places, o,
                        o.symbols[static_cast<std::size_t>(word.symbol)].definition);
  }
  if (word.role == Role::ListenerName || word.role == Role::Parameter) {
    return WordLocation(at.uri, places, o, w);
  }
  if (word.role == Role::Conn) {
    // The brackets of the listener it stands in, when they name conn.
    for (const ListenerEntry& l : o.listeners) {
      if (l.keyword < w && w <= l.last && l.param != kNoWord && o.TextOf(l.param) == "conn") {
        return WordLocation(at.uri, places, o, l.param);
      }
    }
  }
  return nullptr;
}

Json FindReferences(const DocumentPlace& at, bool includeDeclaration, PositionEncoding encoding) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t w = o.WordAt(at.offset);
  if (w == kNoWord) return nullptr;
  PlaceFinder places(o.text, encoding);
  const Word& word = o.words[w];
  Json found = Json::array();
  if (namesVariable(word)) {
    for (std::size_t i = 0; i < o.words.size(); ++i) {
      if (o.words[i].symbol != word.symbol || !namesVariable(o.words[i])) continue;
      if (includeDeclaration || !defines(o.words[i])) {
        found.push_back(WordLocation(at.uri, places, o, i));
      }
    }
    return found;
  }
  if (word.role == Role::ListenerName) {
    if (includeDeclaration) found.push_back(WordLocation(at.uri, places, o, w));
    return found;
  }
  if (word.role == Role::Field) {
    const std::string_view field = o.TextOf(w);
    for (std::size_t i = 0; i < o.words.size(); ++i) {
      if (o.words[i].role == Role::Field && o.TextOf(i) == field) {
        found.push_back(WordLocation(at.uri, places, o, i));
      }
    }
    return found;
  }
  return nullptr;
}

Json PrepareRename(const DocumentPlace& at, PositionEncoding encoding) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t w = variableAt(o, at.offset);
  if (w == kNoWord) return nullptr;
  PlaceFinder places(o.text, encoding);
  return {{"range", WordRange(places, o, w)}, {"placeholder", o.TextOf(w)}};
}

Reply RenameAt(const DocumentPlace& at, std::string_view newName, bool documentChanges,
               PositionEncoding encoding) {
  const Outline o = MakeOutline(at.document.text);
  const std::size_t w = variableAt(o, at.offset);
  if (w == kNoWord) return Reply::Result(nullptr);
  const std::int32_t symbol = o.words[w].symbol;
  if (const std::string why = refusal(o, symbol, newName); !why.empty()) {
    return Reply::Error(kInvalidParams, "Cannot rename " + std::string(o.TextOf(w)) + " to '" +
                                            std::string(newName) + "': " + why);
  }
  PlaceFinder places(o.text, encoding);
  Json edits = Json::array();
  for (std::size_t i = 0; i < o.words.size(); ++i) {
    if (o.words[i].symbol == symbol && namesVariable(o.words[i])) {
      edits.push_back({{"range", WordRange(places, o, i)}, {"newText", newName}});
    }
  }
  if (documentChanges) {
    const Json version = at.document.version ? Json(*at.document.version) : Json(nullptr);
    Json change = {{"textDocument", {{"uri", at.uri}, {"version", version}}},
                   {"edits", std::move(edits)}};
    return Reply::Result(Json{{"documentChanges", Json::array({std::move(change)})}});
  }
  Json changes = Json::object();
  changes[at.uri] = std::move(edits);
  return Reply::Result(Json{{"changes", std::move(changes)}});
}

}  // namespace qel::lsp
