// The recursive-descent parser: a script to a ProgramNode, or the first
// ParseError. Operators have no precedence and bind strictly left to right;
// parentheses group, and `not` negates the one operand after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lexer/lexer.hpp"
#include "parser/ast.hpp"
#include "parser/operators.hpp"
#include "stdlib/result.hpp"

namespace qel::parser {

// How many if-statements may nest (an "else if" counts as one more level).
inline constexpr int kMaxIfNesting = 10000;
// How many "("s and "not"s may be open at once within one expression.
inline constexpr std::size_t kMaxExprNesting = 10000;

using ParseResult = stdlib::Result<std::unique_ptr<ProgramNode>, ParseError>;

struct ParseOptions {
  // Give every use of a leaf a node of its own, so that every node's Offset
  // is that of its own text (for tools that point into the source). A script
  // that repeats the same names and values costs more memory this way.
  bool positions = false;
  // Called with each listener as soon as it is parsed, while the parse goes
  // on. The listener's nodes never change or move afterwards, so another
  // thread may read them once handed them, for as long as the tree lives.
  std::function<void(const ListenerNode&)> onListener = nullptr;
  // Called when the parse fails (an error, or an exception on its way out),
  // before the tree and so every listener handed over is freed: whoever
  // reads them must stop here.
  std::function<void()> onFailure = nullptr;
};

// Lexes and parses `text` in one pass, each token read as the grammar needs
// it, so no token list is ever built. Gives the tree, or the first error with
// the same message and position as lexing with Lexer::Compile and parsing the
// list would. The tree views `text`, which must outlive it. Uses no recursion,
// so no input can exhaust the stack. Safe to call from several threads at once.
ParseResult ParseSource(std::string_view text, ParseOptions options = {});

class LeafTable;

class Parser {
 public:
  // Reads the tokens of a list, which must outlive the call to Parse; the
  // list's source text must outlive the tree.
  explicit Parser(const lexer::TokenList& tokens, ParseOptions options = {})
      : list_(&tokens), source_(tokens.source()), options_(options) {}

  // The whole program, or the first error. Call once. Uses no recursion, so
  // no input can exhaust the stack.
  ParseResult Parse();

 private:
  friend ParseResult ParseSource(std::string_view text, ParseOptions options);
  Parser(std::string_view source, ParseOptions options)
      : source_(source), lexer_(source), options_(options) {}

  // A token as the parser reads it: its text (as Token::Value), its types,
  // and where it starts, from which its position is found on an error.
  struct Tok {
    std::string_view Value;
    lexer::TypeMask Mask = 0;
    std::size_t Offset = 0;
    std::uint8_t Row = lexer::kEndRow;

    bool HasType(lexer::TokenType typ) const { return (Mask & lexer::typeBit(typ)) != 0; }
  };

  const Tok& current() const { return current_; }
  // The token after the current one, read without moving past either.
  const Tok& peek();
  // The token after that one.
  const Tok& peek2();
  bool inIsOperator();
  // The operator the current token `tok` is, or null (may peek past it).
  const OperatorInfo* operatorAt(const Tok& tok);
  void advance();
  bool atEnd() const { return current_.Row == lexer::kEndRow; }
  bool currentIs(std::string_view text) const { return !atEnd() && current_.Value == text; }
  Tok pull();

  ParseError errorAt(const Tok& tok, std::string message) const;
  static std::uint32_t offsetOf(const Tok& tok);
  stdlib::Result<Tok, ParseError> expectType(lexer::TokenType typ);
  stdlib::Result<Tok, ParseError> expectValue(std::string_view val);

  stdlib::Result<DirectiveNode, ParseError> parseDirective();
  stdlib::Result<GlobalNode, ParseError> parseGlobalDecl();
  stdlib::Result<ListenerNode, ParseError> parseListenerDecl();
  stdlib::Result<NodeList, ParseError> parseBlock();
  stdlib::Result<Node*, ParseError> parseStatement();
  stdlib::Result<IfNode*, ParseError> parseIfHead(int depth);
  stdlib::Result<Node*, ParseError> parseExpr();
  // "." IDENT after `object`, at the "."; an error unless `object` is a name.
  stdlib::Result<Node*, ParseError> memberOf(Node* object);
  // `ownLiteral`: a literal gets a node of its own, never a shared one.
  stdlib::Result<Node*, ParseError> parsePrimary(bool ownLiteral = false);

  // Tokens come from a list when one is given, else from the lexer.
  const lexer::TokenList* list_ = nullptr;
  std::size_t listPos_ = 0;
  std::string_view source_;
  lexer::Lexer lexer_{std::string_view()};
  ParseOptions options_;

  Tok current_;
  Tok ahead_;
  bool hasAhead_ = false;
  Tok ahead2_;
  bool hasAhead2_ = false;
  Arena* arena_ = nullptr;
  LeafTable* leaves_ = nullptr;
};

inline Parser NewParser(const lexer::TokenList& tokens, ParseOptions options = {}) {
  return Parser(tokens, options);
}

}  // namespace qel::parser
