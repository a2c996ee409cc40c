// The recursive-descent parser: a token list to a ProgramNode, or the first
// ParseError. Operators have no precedence and bind strictly left to right.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lexer/lexer.hpp"
#include "parser/ast.hpp"
#include "stdlib/result.hpp"

namespace qel::parser {

// How many if-statements may nest (an "else if" counts as one more level).
inline constexpr int kMaxIfNesting = 10000;

using ParseResult = stdlib::Result<std::unique_ptr<ProgramNode>, ParseError>;

class Parser {
 public:
  // The tokens (and the source text they view) must outlive the tree.
  explicit Parser(std::span<const lexer::Token> tokens) : tokens_(tokens) {}

  // The whole program, or the first error. Call once. Uses no recursion, so
  // no input can exhaust the stack.
  ParseResult Parse();

 private:
  const lexer::Token& current() const;
  void advance() { ++pos_; }
  bool atEnd() const { return pos_ >= static_cast<std::int64_t>(tokens_.size()); }
  bool currentIs(std::string_view text) const;

  ParseError errorAt(const lexer::Token& tok, std::string message) const;
  stdlib::Result<lexer::Token, ParseError> expectType(lexer::TokenType typ);
  stdlib::Result<lexer::Token, ParseError> expectValue(std::string_view val);

  stdlib::Result<DirectiveNode, ParseError> parseDirective();
  stdlib::Result<GlobalNode, ParseError> parseGlobalDecl();
  stdlib::Result<ListenerNode, ParseError> parseListenerDecl();
  stdlib::Result<NodeList, ParseError> parseBlock();
  stdlib::Result<Node*, ParseError> parseStatement();
  stdlib::Result<IfNode*, ParseError> parseIfHead(int depth);
  stdlib::Result<Node*, ParseError> parseExpr();
  stdlib::Result<Node*, ParseError> parsePrimary();

  std::span<const lexer::Token> tokens_;
  std::int64_t pos_ = 0;
  Arena* arena_ = nullptr;
};

inline Parser NewParser(std::span<const lexer::Token> tokens) { return Parser(tokens); }

}  // namespace qel::parser
