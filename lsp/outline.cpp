// The outline: the tokens, then one pass that follows the grammar with a
// token of lookahead or two, as the parser does, skipping what does not fit.
#include "lsp/outline.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "parser/operators.hpp"

namespace qel::lsp {
namespace {

using lexer::TokenType;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr lexer::TypeMask kReserved =
    lexer::typeBit(TokenType::KEYWORD) | lexer::typeBit(TokenType::BOOLEAN) |
    lexer::typeBit(TokenType::NULLISH) | lexer::typeBit(TokenType::MODIFIER) |
    lexer::typeBit(TokenType::TYPE) | lexer::typeBit(TokenType::TYPE_MODIFIER);

// Every token of `text`, comments included, as the lexer reads them.
std::vector<Word> tokens(std::string_view text) {
  std::vector<Word> words;
  words.reserve(text.size() / 6 + 8);
  for (std::size_t at = 0;;) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size()) break;
    const lexer::RowMatch m = lexer::matchToken(text.substr(at));
    Word w;
    w.begin = at;
    if (m.Row >= 0 && m.Length > 0) {
      w.end = at + m.Length;
      w.types = lexer::rowMask(static_cast<std::uint8_t>(m.Row));
    } else {
      w.end = at + 1;
    }
    if (w.Is(TokenType::COMMENT)) {
      w.role = Role::Comment;
    } else if (w.types & kReserved) {
      w.role = Role::Keyword;
    }
    words.push_back(w);
    at = w.end;
  }
  return words;
}

class Scanner {
 public:
  explicit Scanner(Outline& o) : o_(o) {
    for (std::size_t i = 0; i < o_.words.size(); ++i) {
      if (o_.words[i].role != Role::Comment) code_.push_back(i);
    }
  }

  void Run() {
    for (std::size_t k = 0; k < code_.size();) {
      if (is(k, TokenType::DIRECTIVE)) {
        k = directive(k);
      } else if (keyword(k, "global")) {
        k = global(k);
      } else if (keyword(k, "listener")) {
        k = listener(k);
      } else {
        ++k;
      }
    }
    resolve();
  }

 private:
  // A name read in a listener before any assignment to it there: the global
  // of that name, else the listener's local assigned later, else none.
  struct Pending {
    std::size_t word;
    std::int32_t laterLocal = -1;
  };

  Word& at(std::size_t k) { return o_.words[code_[k]]; }
  std::string_view text(std::size_t k) const {
    return k < code_.size() ? o_.TextOf(code_[k]) : std::string_view();
  }
  bool is(std::size_t k, TokenType type) const {
    return k < code_.size() && o_.words[code_[k]].Is(type);
  }
  bool keyword(std::size_t k, std::string_view word) const {
    return is(k, TokenType::KEYWORD) && text(k) == word;
  }
  bool startsDeclaration(std::size_t k) const {
    return is(k, TokenType::DIRECTIVE) || keyword(k, "global") || keyword(k, "listener");
  }
  void place(std::size_t k, Context c) { at(k).context = c; }

  // directive := DIRECTIVE (VALUE | IDENT | "accept" | "drop")
  std::size_t directive(std::size_t k) {
    DirectiveEntry entry{code_[k]};
    at(k).role = Role::DirectiveKey;
    place(k, Context::Directive);
    ++k;
    if (is(k, TokenType::VALUE) || is(k, TokenType::IDENT) || keyword(k, "accept") ||
        keyword(k, "drop")) {
      entry.value = code_[k];
      at(k).role = Role::DirectiveValue;
      place(k, Context::Directive);
      ++k;
    }
    o_.directives.push_back(entry);
    return k;
  }

  // global := "global" IDENT ASSIGNMENT expression
  std::size_t global(std::size_t k) {
    GlobalEntry entry{code_[k]};
    place(k++, Context::GlobalHead);
    if (is(k, TokenType::IDENT)) {
      entry.name = code_[k];
      Word& name = at(k);
      name.role = Role::GlobalName;
      place(k, Context::GlobalHead);
      const auto [it, made] =
          globals_.try_emplace(text(k), static_cast<std::int32_t>(o_.symbols.size()));
      if (made) o_.symbols.push_back(Symbol{true, text(k)});
      name.symbol = it->second;
      o_.symbols[static_cast<std::size_t>(it->second)].definition = code_[k];
      ++k;
      if (is(k, TokenType::ASSIGNMENT)) {
        place(k++, Context::GlobalHead);
        const std::size_t start = k;
        k = expression(k, Context::GlobalValue);
        if (k > start) {
          entry.valueFirst = code_[start];
          entry.valueLast = code_[k - 1];
        }
      }
    }
    o_.globals.push_back(entry);
    return k;
  }

  // listener := "listener" IDENT "(" IDENT ")" "{" block "}"
  std::size_t listener(std::size_t k) {
    const auto index = static_cast<std::int32_t>(o_.listeners.size());
    ListenerEntry entry{code_[k]};
    place(k++, Context::ListenerHead);
    if (is(k, TokenType::IDENT)) {
      entry.name = code_[k];
      at(k).role = Role::ListenerName;
      place(k++, Context::ListenerHead);
    }
    if (is(k, TokenType::C_BRACKET_OPEN)) {
      place(k++, Context::ListenerHead);
      if (is(k, TokenType::IDENT)) {
        entry.param = code_[k];
        at(k).role = Role::Parameter;
        place(k++, Context::ListenerHead);
      }
      if (is(k, TokenType::C_BRACKET_CLOSE)) place(k++, Context::ListenerHead);
    }
    if (is(k, TokenType::P_BRACKET_OPEN)) {
      entry.open = code_[k];
      place(k++, Context::ListenerHead);
      locals_.clear();
      const std::size_t firstPending = pending_.size();
      listener_ = index;
      k = body(k);
      if (k > 0 && is(k - 1, TokenType::P_BRACKET_CLOSE)) entry.close = code_[k - 1];
      for (std::size_t i = firstPending; i < pending_.size(); ++i) {
        const auto local = locals_.find(o_.TextOf(pending_[i].word));
        if (local != locals_.end()) pending_[i].laterLocal = local->second;
      }
    }
    entry.last = code_[k - 1];
    o_.listeners.push_back(entry);
    return k;
  }

  // Statements up to the "}" (taken) or the next declaration (left).
  std::size_t body(std::size_t k) {
    while (k < code_.size()) {
      if (is(k, TokenType::P_BRACKET_CLOSE)) {
        place(k, Context::TopLevel);
        return k + 1;
      }
      if (startsDeclaration(k)) return k;
      place(k, Context::Body);
      if (keyword(k, "if")) {
        k = expression(k + 1, Context::Condition);
        if (keyword(k, "then")) place(k++, Context::Body);
        continue;
      }
      if (is(k, TokenType::KEYWORD) && text(k) != "new" && !prefix(k)) {
        ++k;  // then, else, end, accept, drop, and words out of place
        continue;
      }
      if (is(k, TokenType::IDENT)) {
        const std::string_view next = text(k + 1);
        if (keyword(k + 1, "append") || keyword(k + 1, "remove")) {
          name(k, Context::Body, false);
          place(k + 1, Context::Body);
          k = expression(k + 2, Context::Body);
          continue;
        }
        if (is(k + 1, TokenType::ASSIGNMENT) && next == "=") {
          place(k + 1, Context::Body);
          const std::size_t target = k;
          k = expression(k + 2, Context::Body);
          // After its value, which still reads what was before; never when
          // the value is missing.
          assign(target, complete_ ? at(k - 1).end : kNoWord);
          continue;
        }
      }
      const std::size_t after = expression(k, Context::Body);
      k = after > k ? after : k + 1;
    }
    return k;
  }

  // expression := operand { operator operand | "in" operand }
  // operand    := "not" operand | "(" expression ")" | primary { "." IDENT }
  // Sets complete_ to whether it ended after a whole operand, every "(" closed.
  std::size_t expression(std::size_t k, Context c) {
    int open = 0;             // "("s not closed yet
    bool setOperand = false;  // after `in`, through brackets
    for (;;) {
      for (; prefix(k) || is(k, TokenType::C_BRACKET_OPEN); place(k++, c)) {
        if (is(k, TokenType::C_BRACKET_OPEN)) {
          ++open;
        } else {
          setOperand = false;
        }
      }
      bool ok = false;
      k = primary(k, c, setOperand, ok);
      complete_ = ok;
      if (!ok) return k;
      for (;;) {
        if (is(k, TokenType::DOT)) {
          place(k, c);
          if (!is(k + 1, TokenType::IDENT)) {
            complete_ = false;
            return k + 1;
          }
          const bool ofConn = k > 0 && at(k - 1).role == Role::Conn;
          at(k + 1).role = ofConn ? Role::Field : Role::Member;
          place(k + 1, c);
          k += 2;
        } else if (open > 0 && is(k, TokenType::C_BRACKET_CLOSE)) {
          --open;
          place(k++, c);
        } else {
          break;
        }
      }
      const parser::OperatorInfo* op = parser::FindInfixOperator(text(k));
      const bool word =
          op && op->spelling == parser::Spelling::Keyword && is(k, TokenType::KEYWORD);
      if (is(k, TokenType::LOGICAL) || is(k, TokenType::ARITHMETIC) || word) {
        place(k++, c);
        setOperand = false;
      } else if (op && op->spelling == parser::Spelling::Name && is(k, TokenType::IDENT) &&
                 inIsOperator(k)) {
        at(k).role = Role::InOperator;
        place(k++, c);
        setOperand = true;
      } else {
        complete_ = open == 0;
        return k;
      }
    }
  }

  // Whether the word at k is `not`, which starts an operand.
  bool prefix(std::size_t k) const {
    return is(k, TokenType::KEYWORD) && parser::FindPrefixOperator(text(k));
  }

  // primary := "new" IDENT "(" [STRING] ")" | STRING | NUMERIC | BOOLEAN | IDENT
  std::size_t primary(std::size_t k, Context c, bool setOperand, bool& ok) {
    ok = k < code_.size();
    if (!ok) return k;
    if (keyword(k, "new")) {
      place(k++, c);
      if (is(k, TokenType::IDENT)) {
        at(k).role = Role::TypeName;
        place(k++, c);
      }
      if (is(k, TokenType::C_BRACKET_OPEN)) place(k++, c);
      if (is(k, TokenType::STRING)) place(k++, c);
      if (is(k, TokenType::C_BRACKET_CLOSE)) place(k++, c);
      return k;
    }
    if (is(k, TokenType::STRING) || is(k, TokenType::NUMERIC) || is(k, TokenType::BOOLEAN)) {
      if (setOperand && is(k, TokenType::STRING)) at(k).role = Role::SetText;
      place(k, c);
      return k + 1;
    }
    if (is(k, TokenType::IDENT)) {
      place(k, c);
      name(k, c, setOperand);
      return k + 1;
    }
    ok = false;
    return k;
  }

  // The parser's test: "in" after a complete operand is the operator when an
  // operand follows that does not begin a statement of its own.
  bool inIsOperator(std::size_t k) const {
    if (keyword(k + 1, "new") || prefix(k + 1) || is(k + 1, TokenType::C_BRACKET_OPEN)) return true;
    const bool primary = is(k + 1, TokenType::STRING) || is(k + 1, TokenType::NUMERIC) ||
                         is(k + 1, TokenType::BOOLEAN) || is(k + 1, TokenType::IDENT);
    if (!primary) return false;
    if (!is(k + 1, TokenType::IDENT)) return true;
    return !(keyword(k + 2, "append") || keyword(k + 2, "remove") ||
             (is(k + 2, TokenType::ASSIGNMENT) && text(k + 2) == "="));
  }

  // A name read (or a collection appended to) at k.
  void name(std::size_t k, Context c, bool setOperand) {
    Word& w = at(k);
    if (text(k) == "conn") {
      w.role = Role::Conn;
      return;
    }
    w.role = Role::Name;
    if (setOperand) setOperands_.push_back(code_[k]);
    if (c == Context::GlobalValue) return;  // a global's value sees no other variable
    const auto local = locals_.find(text(k));
    if (local != locals_.end()) {
      w.symbol = local->second;
    } else {
      pending_.push_back({code_[k]});
    }
  }

  // The name at k assigned in the current listener, by a value that ends at
  // `valueEnd` (kNoWord: a value is missing).
  void assign(std::size_t k, std::size_t valueEnd) {
    Word& w = at(k);
    if (text(k) == "conn") {
      w.role = Role::Conn;
      return;
    }
    const auto [it, made] =
        locals_.try_emplace(text(k), static_cast<std::int32_t>(o_.symbols.size()));
    if (made) {
      o_.symbols.push_back(Symbol{false, text(k), listener_, code_[k], valueEnd});
      w.role = Role::LocalName;
    } else {
      w.role = Role::Name;
    }
    w.symbol = it->second;
  }

  void resolve() {
    for (const Pending& p : pending_) {
      const auto global = globals_.find(o_.TextOf(p.word));
      o_.words[p.word].symbol = global != globals_.end() ? global->second : p.laterLocal;
    }
    for (const std::size_t w : setOperands_) {
      const std::int32_t s = o_.words[w].symbol;
      if (s >= 0 && o_.symbols[static_cast<std::size_t>(s)].global) {
        o_.symbols[static_cast<std::size_t>(s)].testedAsSet = true;
      }
    }
    for (const GlobalEntry& g : o_.globals) {
      if (g.name == kNoWord || g.valueFirst == kNoWord || g.valueFirst != g.valueLast) continue;
      Word& value = o_.words[g.valueFirst];
      const std::int32_t s = o_.words[g.name].symbol;
      if (value.Is(TokenType::STRING) && o_.symbols[static_cast<std::size_t>(s)].testedAsSet) {
        value.role = Role::SetText;
      }
    }
  }

  Outline& o_;
  std::vector<std::size_t> code_;  // the words that are not comments
  std::unordered_map<std::string_view, std::int32_t> globals_;
  std::unordered_map<std::string_view, std::int32_t> locals_;  // the current listener's
  std::int32_t listener_ = -1;
  bool complete_ = false;  // the last expression ended after a whole operand
  std::vector<Pending> pending_;
  std::vector<std::size_t> setOperands_;  // names right of an `in`
};

}  // namespace

std::size_t Outline::WordBefore(std::size_t offset) const {
  // The first word that ends after `offset`; the one before it.
  const auto it = std::partition_point(words.begin(), words.end(),
                                       [&](const Word& w) { return w.end <= offset; });
  return it == words.begin() ? kNoWord : static_cast<std::size_t>(it - words.begin() - 1);
}

std::size_t Outline::WordAt(std::size_t offset) const {
  const auto it = std::partition_point(words.begin(), words.end(),
                                       [&](const Word& w) { return w.begin <= offset; });
  if (it == words.begin()) return kNoWord;
  const auto i = static_cast<std::size_t>(it - words.begin() - 1);
  if (offset < words[i].end) {
    const bool nameBefore = i > 0 && words[i - 1].end == offset && words[i].role == Role::Other &&
                            words[i - 1].role != Role::Other;
    return nameBefore ? i - 1 : i;
  }
  return offset == words[i].end ? i : kNoWord;
}

Outline MakeOutline(std::string_view text) {
  Outline o;
  o.text = text;
  o.words = tokens(text);
  Scanner(o).Run();
  return o;
}

}  // namespace qel::lsp
