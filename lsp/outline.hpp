// The outline of a policy as the editor's features read it: every token with
// what it is (a global's name, a listener's variable, a member of conn, `in`
// as the membership operator, ...), the variable each name refers to, and
// where the directives, globals and listeners are.
//
// Made from the lexer's tokens alone, following the grammar as far as the
// text does, so that a document that does not parse has an outline too: a
// listener runs from its keyword to its "}", or to the next declaration when
// the "}" is missing, and a token that fits nowhere is skipped. For a
// document that parses, every token has the role the parser gives it (the
// same test tells `in` the operator from `in` the name). Linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lexer/lexer.hpp"

namespace qel::lsp {

// What a token is.
enum class Role : std::uint8_t {
  Other,           // punctuation, operators, numbers, texts, invalid bytes, skipped tokens
  Comment,         // "// ..."
  Keyword,         // a reserved word, true and false included
  DirectiveKey,    // "@listen"
  DirectiveValue,  // the word after a directive's key
  ListenerName,    // "Gate" in "listener Gate(conn)"
  Parameter,       // the name in a listener's brackets
  GlobalName,      // the name a global line binds
  LocalName,       // a listener variable where it is first assigned
  Name,            // any other name read or assigned; its variable is `symbol`
  Conn,            // conn, the connection (anywhere but a listener's brackets)
  Field,           // the member after "conn."
  Member,          // the member after any other name (it reads nil)
  InOperator,      // "in" testing membership
  SetText,         // a text read as a set: after `in`, or a global's whole value that `in` tests
  TypeName,        // the type after "new"
};

// Where a token stands.
enum class Context : std::uint8_t {
  TopLevel,      // between declarations; a listener's closing "}"
  Directive,     // a directive's key and value
  GlobalHead,    // "global NAME ="
  GlobalValue,   // a global's expression
  ListenerHead,  // "listener NAME(PARAM) {"
  Body,          // a listener's statements
  Condition,     // an if's condition, between "if" and "then"
};

inline constexpr std::size_t kNoWord = static_cast<std::size_t>(-1);

struct Word {
  std::size_t begin = 0;  // bytes [begin, end) of the text
  std::size_t end = 0;
  lexer::TypeMask types = 0;  // the token table's types for it (none for an invalid byte)
  Role role = Role::Other;
  Context context = Context::TopLevel;
  // For GlobalName, LocalName and Name: the variable (an index into
  // Outline::symbols), or -1 for a name that has none (it reads nil).
  std::int32_t symbol = -1;

  bool Is(lexer::TokenType type) const { return (types & lexer::typeBit(type)) != 0; }
};

// A variable: a global (one for each name, however many lines bind it), or a
// listener's local (one for each name assigned in that listener).
struct Symbol {
  bool global = true;
  std::string_view name;
  std::int32_t listener = -1;  // a local's listener, an index into Outline::listeners
  // The word that defines it: the name of a global's last line (the one in
  // force), a local's first assignment.
  std::size_t definition = kNoWord;
  // A local's first assignment ends here (bytes): the variable is read from
  // then on; kNoWord when the assignment has no value.
  std::size_t assigned = 0;
  bool testedAsSet = false;  // a global that some `in` tests
};

// Words are indices into Outline::words; kNoWord where the text has none.
struct DirectiveEntry {
  std::size_t key = kNoWord;
  std::size_t value = kNoWord;
};

struct GlobalEntry {
  std::size_t keyword = kNoWord;
  std::size_t name = kNoWord;
  std::size_t valueFirst = kNoWord;  // the expression's first and last words
  std::size_t valueLast = kNoWord;
};

struct ListenerEntry {
  std::size_t keyword = kNoWord;
  std::size_t name = kNoWord;
  std::size_t param = kNoWord;
  std::size_t open = kNoWord;   // "{"
  std::size_t close = kNoWord;  // "}"
  std::size_t last = kNoWord;   // its last word: the "}", or what the text has of it
};

struct Outline {
  std::string_view text;
  std::vector<Word> words;  // every token in order, comments included
  std::vector<Symbol> symbols;
  std::vector<DirectiveEntry> directives;
  std::vector<GlobalEntry> globals;
  std::vector<ListenerEntry> listeners;

  std::string_view TextOf(std::size_t word) const {
    return text.substr(words[word].begin, words[word].end - words[word].begin);
  }
  // The word `offset` falls in, else the word that ends there (a cursor just
  // after a name is on it); a name ending there wins over punctuation that
  // starts there. kNoWord between words.
  std::size_t WordAt(std::size_t offset) const;
  // The last word that ends at or before `offset`, or kNoWord.
  std::size_t WordBefore(std::size_t offset) const;
};

// The outline of `text`, which must outlive it.
Outline MakeOutline(std::string_view text);

}  // namespace qel::lsp
