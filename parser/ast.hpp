// The syntax tree of a qel script.
//
// Nodes live in an arena owned by the ProgramNode and are trivially
// destructible, apart from literal values whose destructors the arena runs
// when they hold storage; freeing a tree never recurses. Texts in nodes view
// the script's source text, which must outlive the tree. A tree is never
// changed once built, and the parser lets equal leaves (names, member
// accesses, literals, "new", accept, drop) share one node: a leaf may be
// reached from many places, so nothing may tell nodes apart by address.
//
// Parentheses and `not` make nodes of their own (GroupNode, NotNode), never
// shared: a group is kept so that tools can show the text as written; it
// compiles to nothing (see Ungrouped).
//
// Every node records where it stands in the source (Node::Offset). A shared
// leaf records its first use only; a tree parsed with ParseOptions::positions
// shares nothing, so every node's offset is that of its own text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser/arena.hpp"
#include "stdlib/value.hpp"

namespace qel::parser {

enum class NodeKind : std::uint8_t {
  Global,
  Listener,
  If,
  BinaryExpr,
  LogicalExpr,
  Group,
  Not,
  MemberAccess,
  Ident,
  Literal,
  Accept,
  Drop,
  Append,
  Remove,
  New,
  Assign,
  Program,
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  // The kind's name, such as "IfNode".
  virtual std::string_view NodeType() const = 0;
  NodeKind kind;
  // The byte offset in the source of the node's own token: the operator of a
  // binary or logical expression, the object of a member access, the first
  // token of anything else ("if", "listener", "global", the assigned name, a
  // literal's opening quote). Offsets past 4 GiB are kept as kFarOffset.
  std::uint32_t Offset = 0;
  static constexpr std::uint32_t kFarOffset = 0xFFFFFFFF;

 protected:
  ~Node() = default;
};

using NodeList = std::span<Node* const>;

#define QEL_NODE_TYPE(name) \
  std::string_view NodeType() const override { return #name; }

struct GlobalNode final : Node {
  GlobalNode(std::string_view name, Node* value)
      : Node(NodeKind::Global), Name(name), Value(value) {}
  QEL_NODE_TYPE(GlobalNode)
  std::string_view Name;
  Node* Value;
};

struct ListenerNode final : Node {
  ListenerNode(std::string_view name, NodeList body, std::string_view param = "conn")
      : Node(NodeKind::Listener), Name(name), Param(param), Body(body) {}
  QEL_NODE_TYPE(ListenerNode)
  std::string_view Name;
  std::string_view Param;  // the name in brackets after the listener's name
  NodeList Body;
};

struct IfNode final : Node {
  IfNode() : Node(NodeKind::If) {}
  QEL_NODE_TYPE(IfNode)
  Node* Condition = nullptr;
  NodeList Consequence;
  NodeList Alternative;  // empty, the else-block, or exactly one IfNode for "else if"
};

// Comparisons and arithmetic: Op is one of >= <= == != > < + - * / %.
struct BinaryExprNode final : Node {
  BinaryExprNode(Node* left, std::string_view op, Node* right)
      : Node(NodeKind::BinaryExpr), Left(left), Op(op), Right(right) {}
  QEL_NODE_TYPE(BinaryExprNode)
  Node* Left;
  std::string_view Op;
  Node* Right;
};

// "and" and "or".
struct LogicalExprNode final : Node {
  LogicalExprNode(Node* left, std::string_view op, Node* right)
      : Node(NodeKind::LogicalExpr), Left(left), Op(op), Right(right) {}
  QEL_NODE_TYPE(LogicalExprNode)
  Node* Left;
  std::string_view Op;
  Node* Right;
};

// "(" expression ")": Offset is that of the "(", Close that of the ")".
struct GroupNode final : Node {
  GroupNode(Node* inner, std::uint32_t close) : Node(NodeKind::Group), Inner(inner), Close(close) {}
  QEL_NODE_TYPE(GroupNode)
  Node* Inner;
  std::uint32_t Close;
};

// "not" operand: Offset is that of the "not".
struct NotNode final : Node {
  explicit NotNode(Node* operand) : Node(NodeKind::Not), Operand(operand) {}
  QEL_NODE_TYPE(NotNode)
  Node* Operand;
};

struct MemberAccessNode final : Node {
  MemberAccessNode(std::string_view object, std::string_view field)
      : Node(NodeKind::MemberAccess), Object(object), Field(field) {}
  QEL_NODE_TYPE(MemberAccessNode)
  std::string_view Object;  // always a plain identifier
  std::string_view Field;
};

struct IdentNode final : Node {
  explicit IdentNode(std::string_view name) : Node(NodeKind::Ident), Name(name) {}
  QEL_NODE_TYPE(IdentNode)
  std::string_view Name;
};

// Every literal's value is text, whatever its kind ("string", "numeric", "boolean").
struct LiteralNode final : Node {
  LiteralNode(stdlib::Value value, std::string_view kind)
      : Node(NodeKind::Literal), Value(std::move(value)), Kind(kind) {}
  QEL_NODE_TYPE(LiteralNode)
  stdlib::Value Value;
  std::string_view Kind;

  // For the arena: whether destroying Value would free anything. Only a text
  // too long to live inside the Value, or a reference, holds shared storage.
  bool HoldsStorage() const {
    switch (Value.kind()) {
      case stdlib::Kind::Nil:
      case stdlib::Kind::Integer:
      case stdlib::Kind::Boolean:
        return false;
      case stdlib::Kind::Text:
        return Value.text().size() > stdlib::Value::kInlineText;
      default:
        return true;
    }
  }
};

struct AcceptNode final : Node {
  AcceptNode() : Node(NodeKind::Accept) {}
  QEL_NODE_TYPE(AcceptNode)
};

struct DropNode final : Node {
  DropNode() : Node(NodeKind::Drop) {}
  QEL_NODE_TYPE(DropNode)
};

struct AppendNode final : Node {
  AppendNode(std::string_view collection, Node* value)
      : Node(NodeKind::Append), Collection(collection), Value(value) {}
  QEL_NODE_TYPE(AppendNode)
  std::string_view Collection;
  Node* Value;
};

struct RemoveNode final : Node {
  RemoveNode(std::string_view collection, Node* value)
      : Node(NodeKind::Remove), Collection(collection), Value(value) {}
  QEL_NODE_TYPE(RemoveNode)
  std::string_view Collection;
  Node* Value;
};

// "new T()", or "new T('text')" with one text between the brackets.
struct NewNode final : Node {
  explicit NewNode(std::string_view typeName) : Node(NodeKind::New), TypeName(typeName) {}
  QEL_NODE_TYPE(NewNode)
  std::string_view TypeName;
  bool HasArgument = false;
  std::string_view Argument;  // the text between the quotes, as written
};

struct AssignNode final : Node {
  AssignNode(std::string_view name, Node* value)
      : Node(NodeKind::Assign), Name(name), Value(value) {}
  QEL_NODE_TYPE(AssignNode)
  std::string_view Name;
  Node* Value;
};

#undef QEL_NODE_TYPE

// `n` with the parentheses around it taken off: what it means, as opposed to
// how it is written. Null stays null.
inline const Node* Ungrouped(const Node* n) {
  while (n && n->kind == NodeKind::Group) n = static_cast<const GroupNode*>(n)->Inner;
  return n;
}

// One directive: Key with its "@", Value the raw text of the token after it.
struct DirectiveNode {
  std::string_view Key;
  std::string_view Value;
};

// The root: owns every node of the tree.
struct ProgramNode final : Node {
  ProgramNode() : Node(NodeKind::Program), arena(std::make_unique<Arena>()) {}
  std::string_view NodeType() const override { return "ProgramNode"; }
  ~ProgramNode() = default;

  std::unique_ptr<Arena> arena;
  std::vector<DirectiveNode> Directives;
  std::vector<GlobalNode> Globals;
  std::vector<ListenerNode> Listeners;
};

// The parser's error: a message and the position of the offending token
// (line 0, column 0 past the end of the token list).
struct ParseError {
  std::string Message;
  std::int64_t Line = 0;
  std::int64_t Column = 0;
  // "ParseError: <message> at line <line>, col <column>"
  std::string Error() const;
};

}  // namespace qel::parser
