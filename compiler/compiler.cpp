// The compiler. Nodes are visited from an explicit work list rather than by
// recursion, so neither deep nesting nor a million-operand expression can
// exhaust the stack; the order of visits, and so the first error met, is the
// same as a recursive walk would give.
#include "compiler/compiler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bytecode/builtins.hpp"
#include "lexer/line_index.hpp"
#include "parser/operators.hpp"
#include "sets/read.hpp"

namespace qel::compiler {

using namespace parser;
using bytecode::Builtin;
using stdlib::Fail;
using stdlib::Value;

namespace {

[[noreturn]] void fatalFault(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// The instruction an operator compiles to: an opcode, and for
// OP_CALL_BUILTIN its builtin; nothing for one that parses but does not
// compile. Every row of kOperators has its case (-Wswitch).
struct OperatorCode {
  std::int64_t opcode;
  std::optional<Builtin> builtin;  // OP_CALL_BUILTIN's operand
};
std::optional<OperatorCode> operatorCode(Operator op) {
  switch (op) {
    case Operator::Equal:
      return OperatorCode{OP_EQ, {}};
    case Operator::NotEqual:
      return OperatorCode{OP_NEQ, {}};
    case Operator::Less:
      return OperatorCode{OP_LT, {}};
    case Operator::LessEqual:
      return OperatorCode{OP_LTE, {}};
    case Operator::Greater:
      return OperatorCode{OP_GT, {}};
    case Operator::GreaterEqual:
      return OperatorCode{OP_GTE, {}};
    case Operator::Add:
      return OperatorCode{OP_CALL_BUILTIN, Builtin::Add};
    case Operator::In:
      return OperatorCode{OP_CALL_BUILTIN, Builtin::In};
    case Operator::And:
      return OperatorCode{OP_AND, {}};
    case Operator::Or:
      return OperatorCode{OP_OR, {}};
    case Operator::Not:
      return OperatorCode{OP_NOT, {}};
    case Operator::Subtract:
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Remainder:
      return std::nullopt;
  }
  return std::nullopt;
}

// The instruction for the operator written `text`, the Op of a node of kind
// `node`, if it has one.
std::optional<OperatorCode> operatorCode(std::string_view text, NodeKind node) {
  const OperatorInfo* op = FindOperator(text);
  if (!op || op->node != node) return std::nullopt;
  return operatorCode(op->id);
}

Value builtinOperand(Builtin builtin) { return Value::Text(bytecode::BuiltinName(builtin)); }

}  // namespace

// Each instruction records the source line of the node it is compiled from
// when the visitor is given the source's lines. A leaf takes the line of the
// node it is an operand of: a tree may share one leaf node between its uses
// (see parser/ast.hpp), so a leaf's own offset may be that of another use. A
// leaf that is a statement of its own (accept, drop, a bare name) has no
// such node, and its line is recorded as not known (0); such a statement
// faults only when memory runs out.
class Visitor {
 public:
  explicit Visitor(bytecode::Chunk& chunk, const lexer::LineIndex* lines = nullptr)
      : chunk_(chunk), lines_(lines) {
    work_.reserve(32);
  }

  // Emits the code of `root`; gives the first error, if any.
  std::optional<CompileError> visit(const Node* root) {
    work_.push_back({Task::Visit, root, 0, 0});
    while (!work_.empty()) {
      const Task task = work_.back();
      work_.pop_back();
      if (auto err = run(task)) {
        work_.clear();
        return err;
      }
    }
    return std::nullopt;
  }

 private:
  struct Task {
    enum Type {
      Visit,
      BinaryOperator,
      LogicalOperator,
      Negate,
      StoreVar,
      CallBuiltin,
      JumpIfFalse,
      Jump,
      PatchCond,
      PatchJump
    };
    Type type;
    const Node* node;
    std::size_t index;   // the jump tasks: which if-statement; CallBuiltin: which builtin
    std::uint32_t line;  // of the node that made the task: for what it emits
  };
  struct IfJumps {
    std::size_t cond = 0;  // the OP_JUMP_IF_FALSE
    std::size_t jump = 0;  // the OP_JUMP after the consequence
  };

  void emit(std::int64_t op, Value operand = Value()) {
    if (lines_) {
      chunk_.Write(op, std::move(operand), line_);
    } else {
      chunk_.Write(op, std::move(operand));
    }
  }
  // What `node` and the leaves below it emit is of its line from now on.
  void enter(const Node& node) {
    if (lines_) line_ = node.Offset == Node::kFarOffset ? 0 : lineOf(node.Offset);
  }
  std::uint32_t lineOf(std::size_t offset) const {
    return static_cast<std::uint32_t>(lines_->lineOf(offset));
  }
  std::size_t here() const { return chunk_.Code.size(); }

  // Work is a stack: push what runs last first.
  void then(Task::Type type, const Node* node = nullptr, std::size_t index = 0) {
    work_.push_back({type, node, index, line_});
  }
  // Statements: each of its own line, a leaf one of none known.
  void thenVisit(NodeList nodes) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      work_.push_back({Task::Visit, *it, 0, 0});
    }
  }

  std::optional<CompileError> run(const Task& task) {
    line_ = task.line;
    switch (task.type) {
      case Task::Visit:
        return visitNode(task.node);
      case Task::BinaryOperator:
        return binaryOperator(static_cast<const BinaryExprNode&>(*task.node));
      case Task::LogicalOperator: {
        const auto& n = static_cast<const LogicalExprNode&>(*task.node);
        const auto code = operatorCode(n.Op, NodeKind::LogicalExpr);
        if (!code) return CompileError{"unknown logical op " + std::string(n.Op)};
        emit(code->opcode);
        return std::nullopt;
      }
      case Task::Negate:
        emit(operatorCode(Operator::Not)->opcode);
        return std::nullopt;
      case Task::StoreVar:
        emit(OP_STORE_VAR, Value::Text(nameOf(*task.node)));
        return std::nullopt;
      case Task::CallBuiltin:
        emit(OP_CALL_BUILTIN, builtinOperand(static_cast<Builtin>(task.index)));
        return std::nullopt;
      case Task::JumpIfFalse:
        jumps_[task.index].cond = here();
        emit(OP_JUMP_IF_FALSE, Value::Integer(0));  // target patched once known
        return std::nullopt;
      case Task::Jump:
        jumps_[task.index].jump = here();
        emit(OP_JUMP, Value::Integer(0));
        return std::nullopt;
      case Task::PatchCond:
        chunk_.Code[jumps_[task.index].cond].Operand =
            Value::Integer(static_cast<std::int64_t>(here()));
        return std::nullopt;
      case Task::PatchJump:
        chunk_.Code[jumps_[task.index].jump].Operand =
            Value::Integer(static_cast<std::int64_t>(here()));
        return std::nullopt;
    }
    return std::nullopt;
  }

  static std::string_view nameOf(const Node& node) {
    switch (node.kind) {
      case NodeKind::Assign:
        return static_cast<const AssignNode&>(node).Name;
      case NodeKind::Global:
        return static_cast<const GlobalNode&>(node).Name;
      case NodeKind::Append:
        return static_cast<const AppendNode&>(node).Collection;
      case NodeKind::Remove:
        return static_cast<const RemoveNode&>(node).Collection;
      default:
        return {};
    }
  }

  std::optional<CompileError> binaryOperator(const BinaryExprNode& n) {
    const OperatorInfo* op = FindOperator(n.Op);
    if (!op || op->node != NodeKind::BinaryExpr) {
      return CompileError{"unknown binary op " + std::string(n.Op)};
    }
    if (op->setOnRight) {
      if (auto err = setLiteral(n.Right)) return err;
    }
    const auto code = operatorCode(op->id);
    if (!code) return CompileError{"unknown binary op " + std::string(n.Op)};
    emit(code->opcode, code->builtin ? builtinOperand(*code->builtin) : Value());
    return std::nullopt;
  }

  // A set written as a literal after "in" is read now, so that a malformed
  // entry is an error before anything runs; the error points at the entry.
  // A number is a one-port set; `true` reads as no set.
  static std::optional<CompileError> setLiteral(const Node* right) {
    right = Ungrouped(right);
    if (!right || right->kind != NodeKind::Literal) return std::nullopt;
    const auto& literal = static_cast<const LiteralNode&>(*right);
    auto set = sets::ReadSetLiteral(literal.Value.text());
    if (set.ok()) return std::nullopt;
    const sets::LiteralError& e = set.error();
    // The literal's node is its own (see the parser), so its offset is where
    // it is written; no text has escapes, so the entry follows the quote.
    const std::uint32_t quote = literal.Kind == "string" ? 1 : 0;
    return CompileError{"malformed set: " + e.reason,
                        literal.Offset + quote + static_cast<std::uint32_t>(e.offset)};
  }

  // The one list of leaves, the nodes with none below them: emits `node`
  // when it is one (in brackets or not) and says whether it was.
  bool emitLeaf(const Node* node) {
    node = Ungrouped(node);
    if (!node) return false;
    switch (node->kind) {
      case NodeKind::Literal:
        emit(OP_LOAD_CONST,
             Value::Integer(chunk_.AddConstant(static_cast<const LiteralNode&>(*node).Value)));
        return true;
      case NodeKind::Ident:
        emit(OP_LOAD_VAR, Value::Text(static_cast<const IdentNode&>(*node).Name));
        return true;
      case NodeKind::MemberAccess: {
        // The object name loads exactly as an identifier would.
        const auto& n = static_cast<const MemberAccessNode&>(*node);
        emit(OP_LOAD_VAR, Value::Text(n.Object));
        emit(OP_GET_MEMBER, Value::Text(n.Field));
        return true;
      }
      case NodeKind::New:
        if (static_cast<const NewNode&>(*node).HasArgument) return false;  // an error, below
        emit(OP_CALL_BUILTIN,
             Value::Text(bytecode::NewCallName(static_cast<const NewNode&>(*node).TypeName)));
        return true;
      case NodeKind::Accept:
        emit(OP_ACCEPT);
        return true;
      case NodeKind::Drop:
        emit(OP_DROP);
        return true;
      default:
        return false;
    }
  }

  // Left operand, right operand, then the operator. A leaf operand, the
  // common case, is emitted at once; a deeper one goes through the work list.
  // A leaf emits no error, so emitting the left one before the right one is
  // visited changes neither the code nor the first error.
  template <class N>
  void operands(const N& n, typename Task::Type op) {
    if (!emitLeaf(n.Left)) {
      then(op, &n);
      then(Task::Visit, n.Right);
      then(Task::Visit, n.Left);
      return;
    }
    then(op, &n);
    if (!emitLeaf(n.Right)) then(Task::Visit, n.Right);
  }

  std::optional<CompileError> visitNode(const Node* node) {
    if (!node) return CompileError{"compile error: missing node"};
    if (emitLeaf(node)) return std::nullopt;
    enter(*node);
    switch (node->kind) {
      case NodeKind::BinaryExpr:
        operands(static_cast<const BinaryExprNode&>(*node), Task::BinaryOperator);
        return std::nullopt;
      case NodeKind::LogicalExpr:
        operands(static_cast<const LogicalExprNode&>(*node), Task::LogicalOperator);
        return std::nullopt;
      case NodeKind::Group:
        // Brackets only group: what is inside compiles as it would alone.
        then(Task::Visit, Ungrouped(node));
        return std::nullopt;
      case NodeKind::Not: {
        // The operand, then OP_NOT: true exactly where `if` would not take
        // the operand as true, and a fault, as in `if`, for anything but a
        // boolean.
        const Node* operand = static_cast<const NotNode&>(*node).Operand;
        then(Task::Negate, node);
        if (!emitLeaf(operand)) then(Task::Visit, operand);
        return std::nullopt;
      }
      case NodeKind::Assign:
        then(Task::StoreVar, node);
        then(Task::Visit, static_cast<const AssignNode&>(*node).Value);
        return std::nullopt;
      case NodeKind::Global:
        then(Task::StoreVar, node);
        then(Task::Visit, static_cast<const GlobalNode&>(*node).Value);
        return std::nullopt;
      case NodeKind::Append:
      case NodeKind::Remove: {
        const bool append = node->kind == NodeKind::Append;
        const Node* value = append ? static_cast<const AppendNode&>(*node).Value
                                   : static_cast<const RemoveNode&>(*node).Value;
        // The collection loads as a variable, then the value, then the call.
        emit(OP_LOAD_VAR, Value::Text(nameOf(*node)));
        then(Task::CallBuiltin, nullptr,
             static_cast<std::size_t>(append ? Builtin::Append : Builtin::Remove));
        then(Task::Visit, value);
        return std::nullopt;
      }
      case NodeKind::If: {
        // Condition; OP_JUMP_IF_FALSE to the alternative; consequence;
        // OP_JUMP past the alternative (emitted even when there is none);
        // alternative. Both targets are absolute and patched once known.
        const auto& n = static_cast<const IfNode&>(*node);
        const std::size_t j = jumps_.size();
        jumps_.emplace_back();
        then(Task::PatchJump, nullptr, j);
        thenVisit(n.Alternative);
        then(Task::PatchCond, nullptr, j);
        then(Task::Jump, nullptr, j);
        thenVisit(n.Consequence);
        then(Task::JumpIfFalse, nullptr, j);
        then(Task::Visit, n.Condition);
        return std::nullopt;
      }
      case NodeKind::Program: {
        // Globals, then listeners; handing over a listener is a caller's fault.
        const auto& p = static_cast<const ProgramNode&>(*node);
        for (auto it = p.Listeners.rbegin(); it != p.Listeners.rend(); ++it)
          then(Task::Visit, &*it);
        for (auto it = p.Globals.rbegin(); it != p.Globals.rend(); ++it) then(Task::Visit, &*it);
        return std::nullopt;
      }
      case NodeKind::Listener:
        fatalFault("Listeners should be compiled separately or with JUMPs");
      case NodeKind::New: {
        // Only a global's value reads a set file, when the policy loads.
        const auto& n = static_cast<const NewNode&>(*node);
        return CompileError{"new " + std::string(n.TypeName) +
                                "('...') is read when the policy loads: it may only be a "
                                "global's whole value",
                            n.Offset};
      }
      default:  // the leaves, emitted above
        break;
    }
    return CompileError{"compile error: unknown node type " + std::string(node->NodeType())};
  }

  bytecode::Chunk& chunk_;
  const lexer::LineIndex* lines_;  // null: no line table
  std::uint32_t line_ = 0;         // what is emitted now is of this line
  std::vector<Task> work_;
  std::vector<IfJumps> jumps_;
};

Compiler::Compiler() : chunk(bytecode::NewChunk()) {}

CompileResult Compiler::Compile(const Node* node) {
  if (auto err = Visitor(*chunk).visit(node)) return Fail(std::move(*err));
  return chunk;
}

std::string Describe(const CompileError& error, std::string_view source) {
  if (!error.Offset || *error.Offset > source.size()) return error.Message;
  const lexer::Position at = lexer::LineIndex(source).at(*error.Offset);
  return "line " + std::to_string(at.Line) + ", col " + std::to_string(at.Column) + ": " +
         error.Message;
}

bool CompilesOperator(std::string_view op) {
  return operatorCode(op, NodeKind::BinaryExpr).has_value();
}

CompileResult CompileListener(const ListenerNode& listener, const lexer::LineIndex* lines) {
  Compiler compiler = NewCompiler();
  Visitor visitor(*compiler.chunk, lines);
  for (const Node* stmt : listener.Body) {
    // The first error drops the chunk, statements compiled before it included.
    if (auto err = visitor.visit(stmt)) return Fail(std::move(*err));
  }
  if (lines) {
    // The return stands for the closing bracket, which no node records: of
    // the line of the code before it.
    const std::uint32_t last =
        compiler.chunk->Lines.empty() ? 0 : compiler.chunk->Lines.back().line;
    compiler.chunk->Write(OP_RETURN, Value(), last);
  } else {
    compiler.chunk->Write(OP_RETURN, Value());
  }
  return compiler.chunk;
}

}  // namespace qel::compiler
