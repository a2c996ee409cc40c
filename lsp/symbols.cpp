// Document symbols: the directives (Property), globals (Constant: a listener
// never changes one) and listeners (Function: code run for each connection),
// each listener with its variables (Variable), in the order written.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "lsp/features.hpp"
#include "lsp/providers.hpp"

namespace qel::lsp {
namespace {

// The protocol's SymbolKind.
constexpr int kPropertyKind = 7;
constexpr int kFunctionKind = 12;
constexpr int kVariableKind = 13;
constexpr int kConstantKind = 14;

// A global's value is shown up to about this many bytes, on one line.
constexpr std::size_t kDetailBytes = 80;

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

struct Symbols {
  const Outline& o;
  PlaceFinder places;
  std::string_view uri;
  bool hierarchical;
  std::vector<std::vector<std::size_t>> localsOf;  // each listener's variables, in order
  Json list = Json::array();

  // A symbol whose text runs over the words [first, last] and is named by `name`.
  Json make(std::string_view label, int kind, std::string_view detail, std::size_t first,
            std::size_t last, std::size_t name, std::string_view container = {}) {
    const Json range = RangeJson(places, o.words[first].begin, o.words[last].end);
    if (!hierarchical) {
      Json info = {{"name", label}, {"kind", kind}, {"location", {{"uri", uri}, {"range", range}}}};
      if (!container.empty()) info["containerName"] = container;
      return info;
    }
    Json symbol = {{"name", label},
                   {"kind", kind},
                   {"range", range},
                   {"selectionRange", WordRange(places, o, name)}};
    if (!detail.empty()) symbol["detail"] = detail;
    return symbol;
  }

  void directive(const DirectiveEntry& d) {
    const std::size_t last = d.value == kNoWord ? d.key : d.value;
    const std::string_view value = d.value == kNoWord ? std::string_view() : o.TextOf(d.value);
    list.push_back(make(o.TextOf(d.key), kPropertyKind, value, d.key, last, d.key));
  }

  void global(const GlobalEntry& g) {
    if (g.name == kNoWord) return;
    std::string detail;
    std::size_t last = g.name;
    if (g.valueFirst != kNoWord) {
      last = g.valueLast;
      const std::size_t begin = o.words[g.valueFirst].begin;
      detail = oneLine(Shortened(o.text.substr(begin, o.words[last].end - begin), kDetailBytes));
    }
    list.push_back(make(o.TextOf(g.name), kConstantKind, detail, g.keyword, last, g.name));
  }

  void listener(const ListenerEntry& l, std::int32_t index) {
    if (l.name == kNoWord) return;
    const std::string_view name = o.TextOf(l.name);
    const std::string detail =
        l.param == kNoWord ? std::string() : "(" + std::string(o.TextOf(l.param)) + ")";
    Json symbol = make(name, kFunctionKind, detail, l.keyword, l.last, l.name);
    Json variables = Json::array();
    for (const std::size_t local : localsOf[static_cast<std::size_t>(index)]) {
      const Symbol& s = o.symbols[local];
      variables.push_back(
          make(s.name, kVariableKind, {}, s.definition, s.definition, s.definition, name));
    }
    if (!hierarchical) {
      list.push_back(std::move(symbol));
      for (Json& v : variables) list.push_back(std::move(v));
      return;
    }
    if (!variables.empty()) symbol["children"] = std::move(variables);
    list.push_back(std::move(symbol));
  }
};

}  // namespace

Json ListSymbols(std::string_view uri, const Document& document, bool hierarchical,
                 PositionEncoding encoding) {
  const Outline o = MakeOutline(document.text);
  Symbols symbols{o, PlaceFinder(o.text, encoding), uri, hierarchical,
                  std::vector<std::vector<std::size_t>>(o.listeners.size())};
  for (std::size_t i = 0; i < o.symbols.size(); ++i) {
    if (!o.symbols[i].global) {
      symbols.localsOf[static_cast<std::size_t>(o.symbols[i].listener)].push_back(i);
    }
  }
  // Directives, globals and listeners in the order of their first words:
  // each list is in that order already, so merging them is enough.
  struct Declaration {
    std::size_t first;
    int list;  // 0 directives, 1 globals, 2 listeners
    std::size_t index;
  };
  std::vector<Declaration> directives, globals, listeners, some, order;
  for (std::size_t i = 0; i < o.directives.size(); ++i) {
    directives.push_back({o.directives[i].key, 0, i});
  }
  for (std::size_t i = 0; i < o.globals.size(); ++i)
    globals.push_back({o.globals[i].keyword, 1, i});
  for (std::size_t i = 0; i < o.listeners.size(); ++i) {
    listeners.push_back({o.listeners[i].keyword, 2, i});
  }
  std::ranges::merge(directives, globals, std::back_inserter(some), {}, &Declaration::first,
                     &Declaration::first);
  std::ranges::merge(some, listeners, std::back_inserter(order), {}, &Declaration::first,
                     &Declaration::first);
  for (const Declaration& d : order) {
    if (d.list == 0) symbols.directive(o.directives[d.index]);
    if (d.list == 1) symbols.global(o.globals[d.index]);
    if (d.list == 2) symbols.listener(o.listeners[d.index], static_cast<std::int32_t>(d.index));
  }
  return std::move(symbols.list);
}

}  // namespace qel::lsp
