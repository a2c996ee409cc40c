// A parse error in plain words, for `qel check` and editors: what was
// expected and what was found. The parser's own text is what `qel run` and
// `qel disasm` print, and stays as it is; it is read back here, form by
// form, and a form not known here is passed on unchanged (escaped).
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "checker/checker.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

namespace {

bool reserved(std::string_view word) {
  const auto& words = lexer::ReservedWords();
  return std::any_of(words.begin(), words.end(),
                     [&](const lexer::ReservedWord& w) { return w.Word == word; });
}

// Reserved words with a place in the grammar: met where an expression
// should begin, one says that something is missing before it (`if then`),
// not that it was meant as a name.
constexpr std::string_view kGrammarWords[] = {"listener", "global", "if",     "then", "else",
                                              "end",      "and",    "or",     "not",  "accept",
                                              "drop",     "append", "remove", "new"};

bool grammarWord(std::string_view word) {
  return std::find(std::begin(kGrammarWords), std::end(kGrammarWords), word) !=
         std::end(kGrammarWords);
}

// What was found: the token, or the end of the script (an empty token).
std::string found(std::string_view token) {
  return token.empty() ? std::string("the end of the script") : stdlib::Quoted(token);
}

constexpr std::string_view kReserved =
    " is a reserved word and cannot be a name (the language guide lists them)";

// "expected type TYPE, got 'TOKEN'"
std::string expectedType(std::string_view type, std::string_view token) {
  if (type == "IDENT") {
    if (reserved(token)) return stdlib::Quoted(token) + std::string(kReserved);
    return "expected a name, found " + found(token);
  }
  if (type == "ASSIGNMENT") return "expected `=` after the global's name, found " + found(token);
  if (type == "C_BRACKET_OPEN") return "expected `(`, found " + found(token);
  if (type == "C_BRACKET_CLOSE") return "expected `)`, found " + found(token);
  if (type == "P_BRACKET_OPEN") {
    return "expected `{` to open the listener's body, found " + found(token);
  }
  if (type == "P_BRACKET_CLOSE") {
    std::string m = "expected `}` to close the listener, found " + found(token);
    if (token == "end" || token == "else") m += ", which no open `if` takes";
    return m;
  }
  return "expected " + stdlib::EscapeControls(type) + ", found " + found(token);
}

}  // namespace

std::string ParseErrorInWords(std::string_view message) {
  // The parser's forms (parser/parser.cpp), each with the token it met.
  constexpr std::string_view kExpectedType = "expected type ";
  constexpr std::string_view kExpectedValue = "expected value '";
  constexpr std::string_view kGot = ", got '";
  constexpr std::string_view kUnexpected = "unexpected token '";
  constexpr std::string_view kInExpression = "unexpected token in expression: ";
  if (message.starts_with(kExpectedType) && message.ends_with('\'')) {
    const std::size_t got = message.find(kGot);
    if (got != std::string_view::npos) {
      const std::string_view type =
          message.substr(kExpectedType.size(), got - kExpectedType.size());
      const std::size_t at = got + kGot.size();
      return expectedType(type, message.substr(at, message.size() - 1 - at));
    }
  }
  if (message.starts_with(kExpectedValue) && message.ends_with('\'')) {
    const std::size_t got = message.find(kGot);
    if (got != std::string_view::npos) {
      const std::string_view value =
          message.substr(kExpectedValue.size(), got - kExpectedValue.size() - 1);
      const std::size_t at = got + kGot.size();
      const std::string_view token = message.substr(at, message.size() - 1 - at);
      if (value == "then") return "expected `then` after the condition, found " + found(token);
      return "expected " + stdlib::Quoted(value) + ", found " + found(token);
    }
  }
  if (message.starts_with(kInExpression)) {
    const std::string_view token = message.substr(kInExpression.size());
    if (reserved(token) && !grammarWord(token)) {
      return stdlib::Quoted(token) + std::string(kReserved);
    }
    return "expected a value, a name or `new`, found " + found(token);
  }
  if (message.starts_with(kUnexpected)) {
    // "unexpected token 'TOKEN' [TYPES]", at the top level of the script.
    const std::size_t end = message.rfind("' [");
    if (end != std::string_view::npos && end >= kUnexpected.size()) {
      const std::string_view token = message.substr(kUnexpected.size(), end - kUnexpected.size());
      return "expected a directive, `global` or `listener`, found " + found(token);
    }
  }
  if (message == "expected value or identifier after directive") {
    return "expected the directive's value after it: a word, a number or quoted text";
  }
  if (message == "invalid object for member access") {
    return "only a name has members, as `conn.ip` does: this `.` follows something else";
  }
  if (message == "nesting too deep") {
    return "`if` statements nest too deep here: at most " + std::to_string(parser::kMaxIfNesting) +
           " levels";
  }
  return stdlib::EscapeControls(message);
}

}  // namespace qel::checker
