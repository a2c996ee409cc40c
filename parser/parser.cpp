// The parser. Blocks and if-statements are read with an explicit stack of
// open if-statements instead of recursion, so the nesting bound, not the
// machine's stack, decides how deep a script may nest.
#include "parser/parser.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace qel::parser {

using lexer::TokenType;
using stdlib::Fail;

// The leaves of one tree, each distinct leaf made once (but see kMaxProbes):
// every use of the same name, member, literal or "new" is the same node. A tree never changes once
// built, so the sharing is invisible to its readers, and a script that names
// the same few fields and values on every line (as policies do) keeps one node
// for each instead of one per use.
class LeafTable {
 public:
  // With `share` false every call makes a node of its own.
  LeafTable(Arena& arena, bool share)
      : arena_(arena), share_(share), slots_(share ? kInitialSlots : 0) {}

  // `at` is the offset of the leaf's first token.
  Node* ident(std::string_view name, std::uint32_t at) {
    return find(
        NodeKind::Ident, name, {}, [&](const Node& n) { return as<IdentNode>(n).Name == name; },
        [&] { return placed(arena_.make<IdentNode>(name), at); });
  }
  Node* member(std::string_view object, std::string_view field, std::uint32_t at) {
    return find(
        NodeKind::MemberAccess, object, field,
        [&](const Node& n) {
          const auto& m = as<MemberAccessNode>(n);
          return m.Object == object && m.Field == field;
        },
        [&] { return placed(arena_.make<MemberAccessNode>(object, field), at); });
  }
  // `kind` is one of the static texts "string", "numeric", "boolean".
  Node* literal(std::string_view text, std::string_view kind, std::uint32_t at) {
    return find(
        NodeKind::Literal, text, kind,
        [&](const Node& n) {
          const auto& l = as<LiteralNode>(n);
          return l.Kind == kind && l.Value.text() == text;
        },
        [&] { return placed(arena_.make<LiteralNode>(stdlib::Value::Text(text), kind), at); });
  }
  Node* newNode(std::string_view typeName, std::uint32_t at) {
    return find(
        NodeKind::New, typeName, {},
        [&](const Node& n) { return as<NewNode>(n).TypeName == typeName; },
        [&] { return placed(arena_.make<NewNode>(typeName), at); });
  }
  Node* accept(std::uint32_t at) {
    if (!share_) return placed(arena_.make<AcceptNode>(), at);
    return accept_ ? accept_ : (accept_ = placed(arena_.make<AcceptNode>(), at));
  }
  Node* drop(std::uint32_t at) {
    if (!share_) return placed(arena_.make<DropNode>(), at);
    return drop_ ? drop_ : (drop_ = placed(arena_.make<DropNode>(), at));
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    Node* node = nullptr;
  };
  static constexpr std::size_t kInitialSlots = 256;  // a power of two
  // Slots are probed at triangular steps, which reach every slot of a table
  // whose size is a power of two. Past this many probes, which only hashes
  // made to collide come to, a leaf gets a node of its own: as right, only
  // larger, and no text can make a leaf cost a long search.
  static constexpr std::size_t kMaxProbes = 64;

  static Node* placed(Node* node, std::uint32_t at) {
    node->Offset = at;
    return node;
  }

  template <class T>
  static const T& as(const Node& n) {
    return static_cast<const T&>(n);
  }

  template <class Same, class Make>
  Node* find(NodeKind kind, std::string_view a, std::string_view b, Same same, Make make) {
    if (!share_) return make();
    const std::hash<std::string_view> h;
    const std::size_t hash = (h(a) * 0x9E3779B97F4A7C15ull) ^ h(b) ^ static_cast<std::size_t>(kind);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (std::size_t probe = 1; probe <= kMaxProbes; ++probe) {
      Slot& slot = slots_[i];
      if (!slot.node) {
        Node* node = make();
        slot = {hash, node};
        if (++used_ * 2 > slots_.size()) grow();
        return node;
      }
      if (slot.hash == hash && slot.node->kind == kind && same(*slot.node)) return slot.node;
      i = (i + probe) & mask;
    }
    return make();
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (!slot.node) continue;
      std::size_t i = slot.hash & mask;
      for (std::size_t probe = 1; slots_[i].node; ++probe) i = (i + probe) & mask;
      slots_[i] = slot;
    }
  }

  Arena& arena_;
  bool share_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  Node* accept_ = nullptr;
  Node* drop_ = nullptr;
};

namespace {

std::string typeList(std::uint8_t row) {
  const auto types = lexer::rowTypes(row);
  std::string s = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) s += ' ';
    s += types[i];
  }
  return s + "]";
}

}  // namespace

std::string ParseError::Error() const {
  return "ParseError: " + Message + " at line " + std::to_string(Line) + ", col " +
         std::to_string(Column);
}

ParseResult ParseSource(std::string_view text, ParseOptions options) {
  return Parser(text, options).Parse();
}

std::uint32_t Parser::offsetOf(const Tok& tok) {
  return tok.Offset < Node::kFarOffset ? static_cast<std::uint32_t>(tok.Offset) : Node::kFarOffset;
}

Parser::Tok Parser::pull() {
  lexer::PackedToken packed;
  if (list_) {
    if (listPos_ < list_->size()) packed = list_->packed()[listPos_++];
  } else {
    packed = lexer_.NextPacked();
  }
  return Tok{lexer::tokenText(source_, packed), lexer::rowMask(packed.Row), packed.Offset,
             packed.Row};
}

void Parser::advance() {
  if (hasAhead_) {
    current_ = ahead_;
    hasAhead_ = hasAhead2_;
    ahead_ = ahead2_;
    hasAhead2_ = false;
  } else {
    current_ = pull();
  }
}

const Parser::Tok& Parser::peek() {
  if (!hasAhead_) {
    ahead_ = pull();
    hasAhead_ = true;
  }
  return ahead_;
}

const Parser::Tok& Parser::peek2() {
  peek();
  if (!hasAhead2_) {
    ahead2_ = pull();
    hasAhead2_ = true;
  }
  return ahead2_;
}

// Whether the current token, the word "in" after a complete operand, is the
// membership operator. It is, when an operand follows it; it is not when it
// or the word after it begins a statement of its own (`in = 1`, `in append
// x`, `b = 1` after it), so that every script that parsed before keeps its
// meaning but for a bare `in` followed by an expression. A "(" or a "not"
// after it began nothing that parsed before they began operands.
bool Parser::inIsOperator() {
  const Tok& next = peek();
  if (next.Value == "new" || next.HasType(TokenType::C_BRACKET_OPEN) ||
      (next.HasType(TokenType::KEYWORD) && FindPrefixOperator(next.Value))) {
    return true;
  }
  const bool primary = next.HasType(TokenType::STRING) || next.HasType(TokenType::NUMERIC) ||
                       next.HasType(TokenType::BOOLEAN) || next.HasType(TokenType::IDENT);
  if (!primary || next.Value == "append" || next.Value == "remove") return false;
  if (!next.HasType(TokenType::IDENT)) return true;
  const Tok& after = peek2();
  return !(after.Value == "append" || after.Value == "remove" ||
           (after.HasType(TokenType::ASSIGNMENT) && after.Value == "="));
}

// The operator the current token `tok` is, or null.
const OperatorInfo* Parser::operatorAt(const Tok& tok) {
  const OperatorInfo* op = FindInfixOperator(tok.Value);
  if (!op) return nullptr;
  switch (op->spelling) {
    case Spelling::Symbol:
      return tok.HasType(TokenType::LOGICAL) || tok.HasType(TokenType::ARITHMETIC) ? op : nullptr;
    case Spelling::Keyword:
      return op;
    case Spelling::Name:
      return tok.HasType(TokenType::IDENT) && inIsOperator() ? op : nullptr;
  }
  return nullptr;
}

// Past the end of the tokens the position is line 0, column 0.
ParseError Parser::errorAt(const Tok& tok, std::string message) const {
  if (tok.Row == lexer::kEndRow) return ParseError{std::move(message), 0, 0};
  const lexer::Position at = list_ ? list_->positionOf(tok.Offset) : lexer_.PositionOf(tok.Offset);
  return ParseError{std::move(message), at.Line, at.Column};
}

stdlib::Result<Parser::Tok, ParseError> Parser::expectType(TokenType typ) {
  const Tok tok = current();
  if (!tok.HasType(typ)) {
    return Fail(errorAt(tok, "expected type " + std::string(lexer::tokenTypeName(typ)) + ", got '" +
                                 std::string(tok.Value) + "'"));
  }
  advance();
  return tok;
}

stdlib::Result<Parser::Tok, ParseError> Parser::expectValue(std::string_view val) {
  const Tok tok = current();
  if (tok.Value != val) {
    return Fail(errorAt(
        tok, "expected value '" + std::string(val) + "', got '" + std::string(tok.Value) + "'"));
  }
  advance();
  return tok;
}

// program := { directive | global-declaration | listener-declaration }
ParseResult Parser::Parse() {
  auto program = std::make_unique<ProgramNode>();
  // Told of a failure while the tree is still whole (it is destroyed first).
  struct FailureNotice {
    const std::function<void()>& notify;
    bool failed = true;
    ~FailureNotice() {
      if (failed && notify) notify();
    }
  } notice{options_.onFailure};
  arena_ = program->arena.get();
  LeafTable leaves(*arena_, !options_.positions);
  leaves_ = &leaves;
  advance();
  while (!atEnd()) {
    const Tok& tok = current();
    if (tok.HasType(TokenType::DIRECTIVE)) {
      auto d = parseDirective();
      if (!d.ok()) return Fail(std::move(d.error()));
      program->Directives.push_back(d.value());
    } else if (tok.HasType(TokenType::KEYWORD) && tok.Value == "global") {
      auto g = parseGlobalDecl();
      if (!g.ok()) return Fail(std::move(g.error()));
      program->Globals.push_back(g.value());
    } else if (tok.HasType(TokenType::KEYWORD) && tok.Value == "listener") {
      auto l = parseListenerDecl();
      if (!l.ok()) return Fail(std::move(l.error()));
      program->Listeners.push_back(l.value());
      if (options_.onListener) options_.onListener(program->Listeners.back());
    } else {
      return Fail(
          errorAt(tok, "unexpected token '" + std::string(tok.Value) + "' " + typeList(tok.Row)));
    }
  }
  notice.failed = false;
  return program;
}

// directive := DIRECTIVE (VALUE | IDENT | "accept" | "drop")
// The two decisions are reserved words, taken here for `@default accept|drop`
// (a script with either after a directive did not parse before).
stdlib::Result<DirectiveNode, ParseError> Parser::parseDirective() {
  const Tok directive = current();
  advance();
  const Tok value = current();
  if (value.HasType(TokenType::VALUE) || value.HasType(TokenType::IDENT) ||
      (value.HasType(TokenType::KEYWORD) && (value.Value == "accept" || value.Value == "drop"))) {
    advance();
    return DirectiveNode{directive.Value, value.Value};
  }
  // Reported where the directive stands, not where its value is missing.
  return Fail(errorAt(directive, "expected value or identifier after directive"));
}

// global-declaration := "global" IDENT ASSIGNMENT expression
// Any assignment operator is accepted here, and which one is not recorded.
stdlib::Result<GlobalNode, ParseError> Parser::parseGlobalDecl() {
  const std::uint32_t at = offsetOf(current());
  if (auto r = expectValue("global"); !r.ok()) return Fail(std::move(r.error()));
  auto name = expectType(TokenType::IDENT);
  if (!name.ok()) return Fail(std::move(name.error()));
  if (auto r = expectType(TokenType::ASSIGNMENT); !r.ok()) return Fail(std::move(r.error()));
  auto value = parseExpr();
  if (!value.ok()) return Fail(std::move(value.error()));
  GlobalNode global(name.value().Value, value.value());
  global.Offset = at;
  return global;
}

// listener-declaration := "listener" IDENT "(" IDENT ")" "{" block "}"
stdlib::Result<ListenerNode, ParseError> Parser::parseListenerDecl() {
  const std::uint32_t at = offsetOf(current());
  if (auto r = expectValue("listener"); !r.ok()) return Fail(std::move(r.error()));
  auto name = expectType(TokenType::IDENT);
  if (!name.ok()) return Fail(std::move(name.error()));
  std::string_view param;
  for (TokenType t : {TokenType::C_BRACKET_OPEN, TokenType::IDENT, TokenType::C_BRACKET_CLOSE,
                      TokenType::P_BRACKET_OPEN}) {
    auto r = expectType(t);
    if (!r.ok()) return Fail(std::move(r.error()));
    if (t == TokenType::IDENT) param = r.value().Value;
  }
  auto body = parseBlock();
  if (!body.ok()) return Fail(std::move(body.error()));
  if (auto r = expectType(TokenType::P_BRACKET_CLOSE); !r.ok()) return Fail(std::move(r.error()));
  ListenerNode listener(name.value().Value, body.value(), param);
  listener.Offset = at;
  return listener;
}

// block        := { statement }, up to "}", "end", "else" or the end of the tokens
// if-statement := "if" expression "then" block
//                 [ "else" ( if-statement | block ) ] [ "end" ]
//
// In an else-if chain the innermost if takes the first "end" after its block
// and each enclosing if of the chain then takes one more "end" if one follows,
// so a chain may be closed by one "end" or by one per "if".
stdlib::Result<NodeList, ParseError> Parser::parseBlock() {
  struct OpenIf {
    IfNode* node;       // the if whose block is being read
    IfNode* head;       // the first if of its else-if chain: what the outer block receives
    int chainEnds;      // ifs of the chain before this one, each taking an optional "end"
    int depth;          // nesting level of `node`
    bool inElse;        // reading the else-block rather than the then-block
    std::size_t start;  // where this block's statements begin in `pending`
  };
  std::vector<Node*> pending;  // statements of every open block, innermost last
  std::vector<OpenIf> open;

  auto takeBlock = [&](std::size_t start) {
    const NodeList block = arena_->list<Node>(std::span<Node* const>(pending).subspan(start));
    pending.resize(start);
    return block;
  };

  for (;;) {
    const Tok& tok = current();
    const bool blockEnds = atEnd() || tok.HasType(TokenType::P_BRACKET_CLOSE) ||
                           tok.Value == "end" || tok.Value == "else";
    if (!blockEnds) {
      if (tok.Value == "if") {
        const int depth = open.empty() ? 1 : open.back().depth + 1;
        auto head = parseIfHead(depth);
        if (!head.ok()) return Fail(std::move(head.error()));
        open.push_back({head.value(), head.value(), 0, depth, false, pending.size()});
      } else {
        auto stmt = parseStatement();
        if (!stmt.ok()) return Fail(std::move(stmt.error()));
        pending.push_back(stmt.value());
      }
      continue;
    }

    if (open.empty()) return takeBlock(0);  // the block we were asked for

    OpenIf& f = open.back();
    const NodeList block = takeBlock(f.start);
    if (!f.inElse) {
      f.node->Consequence = block;
      if (currentIs("else")) {
        advance();
        if (currentIs("if")) {
          // "else if": the chain goes on one level deeper, in place of this if.
          auto next = parseIfHead(f.depth + 1);
          if (!next.ok()) return Fail(std::move(next.error()));
          Node* const alternative[] = {next.value()};
          f.node->Alternative = arena_->list<Node>(alternative);
          f.node = next.value();
          f.depth += 1;
          f.chainEnds += 1;
          f.start = pending.size();
        } else {
          f.inElse = true;
          f.start = pending.size();
        }
        continue;
      }
    } else {
      f.node->Alternative = block;
    }
    for (int i = 0; i <= f.chainEnds; ++i) {
      if (currentIs("end")) advance();
    }
    IfNode* head = f.head;
    open.pop_back();
    pending.push_back(head);
  }
}

// The head of an if-statement: "if" expression "then". Gives the new IfNode.
stdlib::Result<IfNode*, ParseError> Parser::parseIfHead(int depth) {
  if (depth > kMaxIfNesting) return Fail(errorAt(current(), "nesting too deep"));
  const std::uint32_t at = offsetOf(current());
  advance();
  auto cond = parseExpr();
  if (!cond.ok()) return Fail(std::move(cond.error()));
  if (auto r = expectValue("then"); !r.ok()) return Fail(std::move(r.error()));
  IfNode* node = arena_->make<IfNode>();
  node->Offset = at;
  node->Condition = cond.value();
  return node;
}

// statement := "accept" | "drop"
//            | IDENT "append" expression | IDENT "remove" expression
//            | IDENT "=" expression | expression
// (if-statements are read by parseBlock.)
stdlib::Result<Node*, ParseError> Parser::parseStatement() {
  const Tok& tok = current();
  const std::uint32_t at = offsetOf(tok);
  if (tok.Value == "accept") {
    advance();
    return leaves_->accept(at);
  }
  if (tok.Value == "drop") {
    advance();
    return leaves_->drop(at);
  }
  if (tok.HasType(TokenType::IDENT)) {
    const std::string_view name = tok.Value;
    const Tok& next = peek();
    if (next.Value == "append" || next.Value == "remove") {
      const bool append = next.Value == "append";
      advance();
      advance();
      auto value = parseExpr();
      if (!value.ok()) return value;
      Node* node = append ? static_cast<Node*>(arena_->make<AppendNode>(name, value.value()))
                          : arena_->make<RemoveNode>(name, value.value());
      node->Offset = at;
      return node;
    }
    if (next.HasType(TokenType::ASSIGNMENT) && next.Value == "=") {
      advance();
      advance();
      auto value = parseExpr();
      if (!value.ok()) return value;
      Node* node = arena_->make<AssignNode>(name, value.value());
      node->Offset = at;
      return node;
    }
    // Not a statement form of its own: the identifier starts an expression.
  }
  return parseExpr();
}

// expression := operand { OPERATOR operand }
// operand    := "not" operand | "(" expression ")" | primary { "." IDENT }
// OPERATOR is an infix row of kOperators (parser/operators.hpp), written as
// its spelling says. No precedence: every operator applies to everything on
// its left, a parenthesised group is one operand, and `not` applies to the
// one operand after it (`not a == b` is `(not a) == b`). The "("s and "not"s
// still open wait on an explicit stack, so that kMaxExprNesting, not the
// machine's stack, bounds how deep they nest. A script without them parses
// to exactly the tree it always did: the same leaves, made in the same order.
stdlib::Result<Node*, ParseError> Parser::parseExpr() {
  // A "(" or "not" whose operand is still being read. For a "(", the
  // expression it interrupted: its left side so far and the operator whose
  // right operand the group is.
  struct Open {
    bool group;
    std::uint32_t at;
    Node* left = nullptr;
    const OperatorInfo* op = nullptr;
    Tok opTok;
  };
  std::vector<Open> open;
  Node* left = nullptr;              // the current level's expression so far
  const OperatorInfo* op = nullptr;  // the operator waiting for its right operand
  Tok opTok;
  for (;;) {
    // A set written as text after `in` (even in brackets) is read when the
    // listener compiles; its node is its own, so an error can point into it.
    bool setOperand = op && op->setOnRight;
    for (;;) {
      const Tok& tok = current();
      const bool isGroup = tok.HasType(TokenType::C_BRACKET_OPEN);
      if (!isGroup && !(tok.HasType(TokenType::KEYWORD) && FindPrefixOperator(tok.Value))) break;
      if (open.size() >= kMaxExprNesting) return Fail(errorAt(tok, "nesting too deep"));
      if (isGroup) {
        open.push_back({true, offsetOf(tok), left, op, opTok});
        left = nullptr;
        op = nullptr;
      } else {
        open.push_back({false, offsetOf(tok), nullptr, nullptr, Tok{}});
        setOperand = false;
      }
      advance();
    }
    auto primary = parsePrimary(setOperand);
    if (!primary.ok()) return primary;
    Node* operand = primary.value();
    while (currentIs(".")) {
      auto member = memberOf(operand);
      if (!member.ok()) return member;
      operand = member.value();
    }
    // The operand is whole: the "not"s before it apply, it joins its level,
    // and each group whose ")" follows closes, itself an operand.
    for (;;) {
      for (; !open.empty() && !open.back().group; open.pop_back()) {
        operand = arena_->make<NotNode>(operand);
        operand->Offset = open.back().at;
      }
      if (!op) {
        left = operand;
      } else if (op->node == NodeKind::LogicalExpr) {
        left = arena_->make<LogicalExprNode>(left, opTok.Value, operand);
        left->Offset = offsetOf(opTok);
      } else {
        left = arena_->make<BinaryExprNode>(left, opTok.Value, operand);
        left->Offset = offsetOf(opTok);
      }
      if (open.empty() || !current().HasType(TokenType::C_BRACKET_CLOSE)) break;
      const Open g = open.back();
      open.pop_back();
      operand = arena_->make<GroupNode>(left, offsetOf(current()));
      operand->Offset = g.at;
      advance();
      if (currentIs(".")) return memberOf(operand);  // always an error: not a plain name
      left = g.left;
      op = g.op;
      opTok = g.opTok;
    }
    const OperatorInfo* next = atEnd() ? nullptr : operatorAt(current());
    if (!next) {
      if (open.empty()) return left;
      return Fail(
          errorAt(current(), "expected type " +
                                 std::string(lexer::tokenTypeName(TokenType::C_BRACKET_CLOSE)) +
                                 ", got '" + std::string(current().Value) + "'"));
    }
    op = next;
    opTok = current();
    advance();
  }
}

// "." IDENT after `object`, the current token being the ".": the member
// access, or an error at the "." when `object` is not a plain name (the field
// is checked first).
stdlib::Result<Node*, ParseError> Parser::memberOf(Node* object) {
  const Tok dot = current();
  advance();
  auto field = expectType(TokenType::IDENT);
  if (!field.ok()) return Fail(std::move(field.error()));
  if (object->kind != NodeKind::Ident)
    return Fail(errorAt(dot, "invalid object for member access"));
  return leaves_->member(static_cast<IdentNode*>(object)->Name, field.value().Value,
                         object->Offset);
}

// primary := "new" IDENT "(" [ STRING ] ")" | STRING | NUMERIC | BOOLEAN | IDENT
stdlib::Result<Node*, ParseError> Parser::parsePrimary(bool ownLiteral) {
  const Tok tok = current();
  if (tok.Value == "new") {
    advance();
    auto type = expectType(TokenType::IDENT);
    if (!type.ok()) return Fail(std::move(type.error()));
    if (auto r = expectType(TokenType::C_BRACKET_OPEN); !r.ok()) return Fail(std::move(r.error()));
    // One text argument, as in new AddressSet('blocked.txt'); such a node is
    // never shared.
    std::optional<Tok> argument;
    if (current().HasType(TokenType::STRING)) {
      argument = current();
      advance();
    }
    if (auto r = expectType(TokenType::C_BRACKET_CLOSE); !r.ok()) return Fail(std::move(r.error()));
    if (!argument) return leaves_->newNode(type.value().Value, offsetOf(tok));
    auto* node = arena_->make<NewNode>(type.value().Value);
    node->Offset = offsetOf(tok);
    node->HasArgument = true;
    const std::string_view quoted = argument->Value;
    node->Argument = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
    return node;
  }
  if (tok.HasType(TokenType::STRING) || tok.HasType(TokenType::NUMERIC) ||
      tok.HasType(TokenType::BOOLEAN)) {
    advance();
    std::string_view kind = "string";
    if (tok.HasType(TokenType::NUMERIC)) kind = "numeric";
    if (tok.HasType(TokenType::BOOLEAN)) kind = "boolean";
    std::string_view text = tok.Value;
    if (kind == "string" && text.size() >= 2) text = text.substr(1, text.size() - 2);
    if (ownLiteral) {
      auto* node = arena_->make<LiteralNode>(stdlib::Value::Text(text), kind);
      node->Offset = offsetOf(tok);
      return node;
    }
    return leaves_->literal(text, kind, offsetOf(tok));
  }
  if (tok.HasType(TokenType::IDENT)) {
    advance();
    return leaves_->ident(tok.Value, offsetOf(tok));
  }
  return Fail(errorAt(tok, "unexpected token in expression: " + std::string(tok.Value)));
}

}  // namespace qel::parser
