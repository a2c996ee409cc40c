// The compiler and the bytecode listing: syntax trees (built by hand or parsed
// from scripts) to exact listings, compile errors, and the listing format.
#include "compiler/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/chunk.hpp"
#include "bytecode/disassembler.hpp"
#include "lexer/lexer.hpp"
#include "lexer/line_index.hpp"
#include "parser/arena.hpp"
#include "parser/ast.hpp"
#include "parser/operators.hpp"
#include "parser/parser.hpp"

namespace qel::compiler {
namespace {

using bytecode::Chunk;
using bytecode::FormatChunk;
using parser::Node;
using parser::NodeList;
using stdlib::Value;

// A node kind that the compiler does not know.
struct StrangeNode : Node {
  StrangeNode() : Node(static_cast<parser::NodeKind>(200)) {}
  // The name returned here reaches the user: the UnknownNodeKind case expects it at the end of
  // "compile error: unknown node type StrangeNode".
  std::string_view NodeType() const override { return "StrangeNode"; }
};

// Builds syntax trees by hand; the nodes live as long as the builder.
class Trees {
 public:
  // The node is created in arena_, so the pointer is borrowed: callers don't delete it, and it
  // must not be used once the Trees object is gone.
  template <class T, class... Args>
  T* make(Args&&... args) {
    return arena_.make<T>(std::forward<Args>(args)...);
  }
  // The vector is copied into lists_ first and the NodeList is built from that stored copy, not
  // from the argument, which is often a temporary that dies at the end of the call.
  NodeList list(const std::vector<Node*>& nodes) {
    lists_.push_back(nodes);
    return NodeList(lists_.back());
  }
  // Lets iff and listener pass braced lists straight on. A list may be empty or hold null
  // pointers, which is how cases with empty branches and missing statements are built.
  NodeList list(std::initializer_list<Node*> nodes) { return list(std::vector<Node*>(nodes)); }
  Node* ident(std::string_view name) { return make<parser::IdentNode>(name); }
  Node* text(std::string_view v) { return make<parser::LiteralNode>(Value::Text(v), "string"); }
  // The operator text isn't checked here, so a case can build a tree around an operator the
  // compiler rejects, such as "-" or "%".
  Node* bin(Node* l, std::string_view op, Node* r) {
    return make<parser::BinaryExprNode>(l, op, r);
  }
  // A separate builder from bin because the node kind matters as well as the text: "and" in a
  // binary node and "==" in a logical node are both expected to fail.
  Node* logic(Node* l, std::string_view op, Node* r) {
    return make<parser::LogicalExprNode>(l, op, r);
  }
  // The object is given by name, not as a node, so a member access compiles to two instructions:
  // OP_LOAD_VAR for the object, then OP_GET_MEMBER for the field.
  Node* member(std::string_view o, std::string_view f) {
    return make<parser::MemberAccessNode>(o, f);
  }
  Node* accept() { return make<parser::AcceptNode>(); }
  Node* drop() { return make<parser::DropNode>(); }
  Node* append(std::string_view c, Node* v) { return make<parser::AppendNode>(c, v); }
  Node* remove(std::string_view c, Node* v) { return make<parser::RemoveNode>(c, v); }
  Node* newNode(std::string_view type) { return make<parser::NewNode>(type); }
  Node* assign(std::string_view name, Node* v) { return make<parser::AssignNode>(name, v); }
  // An empty `otherwise` stands for an if without an else. The condition is stored as given, null
  // included, which the MissingCondition case relies on.
  Node* iff(Node* cond, std::initializer_list<Node*> then, std::initializer_list<Node*> otherwise) {
    auto* n = make<parser::IfNode>();
    n->Condition = cond;
    n->Consequence = list(then);
    n->Alternative = list(otherwise);
    return n;
  }
  // The listener is returned by value, but its body list and nodes still belong to this builder,
  // so the Trees object has to outlive the listener.
  parser::ListenerNode listener(std::string_view name, std::initializer_list<Node*> body) {
    return parser::ListenerNode(name, list(body));
  }

 private:
  parser::Arena arena_;
  // A deque keeps references to its elements valid when more are pushed at the end. That matters
  // here because nested iff calls keep adding lists while the earlier ones are still in use.
  std::deque<std::vector<Node*>> lists_;
};

// The listing of a compile result, or "error: <message>".
std::string outcome(const CompileResult& r, std::string_view name) {
  // Errors and listings share one string form, so a single comparison covers cases that should
  // compile and cases that should fail.
  if (!r.ok()) return "error: " + r.error().Message;
  // A successful result holding a null chunk turns into text here, so a test fails with a readable
  // difference instead of dereferencing null.
  if (!r.value()) return "<no chunk>";
  return FormatChunk(*r.value(), name);
}

// The listing prints just the index of a constant, so tests use this to see the pool itself.
// Entries come in index order, for example "[a][b]" for index 0 and 1.
std::string constants(const Chunk& chunk) {
  std::string s;
  for (const Value& v : chunk.Constants) s += "[" + v.ToString() + "]";
  return s;
}

// ---------------------------------------------------------------------------
// The worked example

TEST(CompileListenerGuard, GivesTheDocumentedChunk) {
  Trees t;
  parser::ListenerNode guard = t.listener(
      "guard",
      {t.iff(t.bin(t.member("conn", "ip"), "==", t.text("10.0.0.1")), {t.drop()}, {t.accept()})});
  CompileResult r = CompileListener(guard);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  // The condition takes 0 to 3, which puts the conditional jump at 4. The then-branch is the
  // OP_DROP at 5 plus its closing jump at 6, so the else-branch starts at 7, the false target.
  // After OP_ACCEPT comes 8, where the jump at 6 lands. Targets are absolute instruction indices,
  // not distances from the jump.
  EXPECT_EQ(FormatChunk(*r.value(), "guard"),
            "== guard ==\n"
            "0000 OP_LOAD_VAR      conn\n"
            "0001 OP_GET_MEMBER    ip\n"
            "0002 OP_LOAD_CONST    0\n"
            "0003 OP_EQ\n"
            "0004 OP_JUMP_IF_FALSE 7\n"
            "0005 OP_DROP\n"
            "0006 OP_JUMP          8\n"
            "0007 OP_ACCEPT\n"
            "0008 OP_RETURN\n");
  // An ASSERT, because the next line reads Constants[0] and must not run on an empty pool.
  ASSERT_EQ(r.value()->Constants.size(), 1u);
  EXPECT_TRUE(r.value()->Constants[0] == Value::Text("10.0.0.1"));
  // Operands are typed: jump targets and constant indices are integers, names are texts.
  EXPECT_TRUE(r.value()->Code[4].Operand == Value::Integer(7));
  EXPECT_TRUE(r.value()->Code[2].Operand == Value::Integer(0));
  EXPECT_TRUE(r.value()->Code[0].Operand == Value::Text("conn"));
  // An instruction without an operand stores nil, and the listing then prints the opcode name
  // alone.
  EXPECT_TRUE(r.value()->Code[3].Operand.isNil());
}

// ---------------------------------------------------------------------------
// Listener bodies to listings or errors

struct BodyCase {
  const char* name;
  // The case stores a function instead of nodes, because the table is static while nodes belong to
  // a Trees object. Each test run calls it with its own builder, so cases share no nodes.
  std::function<std::vector<Node*>(Trees&)> body;
  std::string outcome;  // the listing under the name L, or "error: <message>"
};

// GoogleTest finds this overload through the type's namespace and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// One fixture serves four tables: plain statements, operators, ifs and failing bodies. They differ
// just in their data, as CompileTo does the same work for them all.
class ListenerBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ListenerBodies, CompileTo) {
  Trees t;
  // The builder, the listener and its body all live until the end of the test, so they are still
  // there while CompileListener walks the tree. The name L has to match the header in the expected
  // listings.
  parser::ListenerNode l("L", t.list(GetParam().body(t)));
  EXPECT_EQ(outcome(CompileListener(l), "L"), GetParam().outcome);
}

using Body = std::vector<Node*>;
// GoogleTest appends this to the test's name, so case names must be unique within one table and
// use just letters, digits and underscores.
auto caseName = [](const auto& i) { return std::string(i.param.name); };

// The order of instructions is part of what is checked. Append and remove load the container
// first, then the value, then call the builtin; an assignment puts its value before OP_STORE_VAR.
// An expression used as a statement gets no extra instruction to discard its value: in
// MemberAccess, OP_RETURN follows OP_GET_MEMBER directly.
const BodyCase kStatementBodies[] = {
    {"EmptyBody", [](Trees&) { return Body{}; }, "== L ==\n0000 OP_RETURN\n"},
    {"AcceptThenDrop",
     [](Trees& t) {
       // An accept doesn't end the compilation of the body: the statement after it is still
       // emitted, and so is the closing OP_RETURN.
       return Body{t.accept(), t.drop()};
     },
     "== L ==\n0000 OP_ACCEPT\n0001 OP_DROP\n0002 OP_RETURN\n"},
    {"AppendIdent", [](Trees& t) { return Body{t.append("seen", t.ident("x"))}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      seen\n"
     "0001 OP_LOAD_VAR      x\n"
     "0002 OP_CALL_BUILTIN  append\n"
     "0003 OP_RETURN\n"},
    {"RemoveIdent", [](Trees& t) { return Body{t.remove("seen", t.ident("x"))}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      seen\n"
     "0001 OP_LOAD_VAR      x\n"
     "0002 OP_CALL_BUILTIN  remove\n"
     "0003 OP_RETURN\n"},
    {"AppendMember", [](Trees& t) { return Body{t.append("seen", t.member("conn", "ip"))}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      seen\n"
     "0001 OP_LOAD_VAR      conn\n"
     "0002 OP_GET_MEMBER    ip\n"
     "0003 OP_CALL_BUILTIN  append\n"
     "0004 OP_RETURN\n"},
    {"AssignNewList", [](Trees& t) { return Body{t.assign("seen", t.newNode("List"))}; },
     "== L ==\n"
     "0000 OP_CALL_BUILTIN  new_List\n"
     "0001 OP_STORE_VAR     seen\n"
     "0002 OP_RETURN\n"},
    {"NewOfAnyTypeName", [](Trees& t) { return Body{t.newNode("Map")}; },
     "== L ==\n0000 OP_CALL_BUILTIN  new_Map\n0001 OP_RETURN\n"},
    {"MemberAccess", [](Trees& t) { return Body{t.member("conn", "port")}; },
     "== L ==\n0000 OP_LOAD_VAR      conn\n0001 OP_GET_MEMBER    port\n0002 OP_RETURN\n"},
    // Constants are never shared, even when equal.
    {"TwoEqualLiterals", [](Trees& t) { return Body{t.bin(t.text("x"), "==", t.text("x"))}; },
     "== L ==\n"
     "0000 OP_LOAD_CONST    0\n"
     "0001 OP_LOAD_CONST    1\n"
     "0002 OP_EQ\n"
     "0003 OP_RETURN\n"},
    {"ConstantsNumberedAcrossStatements",
     [](Trees& t) {
       // Numbering belongs to the chunk, not to the statement. The second "1" therefore gets index
       // 1, even though its text equals constant 0.
       return Body{t.assign("a", t.text("1")), t.assign("b", t.text("1"))};
     },
     "== L ==\n"
     "0000 OP_LOAD_CONST    0\n"
     "0001 OP_STORE_VAR     a\n"
     "0002 OP_LOAD_CONST    1\n"
     "0003 OP_STORE_VAR     b\n"
     "0004 OP_RETURN\n"},
};
INSTANTIATE_TEST_SUITE_P(Statements, ListenerBodies, ::testing::ValuesIn(kStatementBodies),
                         caseName);

// One expression statement `a OP b` per case.
BodyCase binary(const char* name, const char* op, std::string last) {
  // `last` is either the one instruction line after the two loads, newline included, or a whole
  // error outcome. "0002 OP_EQ\n" is placed between the loads and "0003 OP_RETURN", while a text
  // that starts with "error" is used as it stands. The lambda captures `op` as a bare pointer, so
  // callers must pass a string that outlives the case, as a literal does.
  return {name, [op](Trees& t) { return Body{t.bin(t.ident("a"), op, t.ident("b"))}; },
          last.starts_with("error")
              ? last
              : "== L ==\n0000 OP_LOAD_VAR      a\n0001 OP_LOAD_VAR      b\n" + last +
                    "0003 OP_RETURN\n"};
}
// Works like binary but builds a logical node. The expected listing loads both operands before
// OP_AND or OP_OR, so there is no jump that skips the right operand when the left one already
// decides the result.
BodyCase logical(const char* name, const char* op, std::string last) {
  return {name, [op](Trees& t) { return Body{t.logic(t.ident("a"), op, t.ident("b"))}; },
          last.starts_with("error")
              ? last
              : "== L ==\n0000 OP_LOAD_VAR      a\n0001 OP_LOAD_VAR      b\n" + last +
                    "0003 OP_RETURN\n"};
}

// Comparisons have opcodes of their own, while "+" becomes a call of the builtin "add". Operator
// texts are matched exactly, letter case included, so "AND" is unknown although "and" compiles.
INSTANTIATE_TEST_SUITE_P(
    Operators, ListenerBodies,
    ::testing::Values(binary("Equal", "==", "0002 OP_EQ\n"),
                      binary("NotEqual", "!=", "0002 OP_NEQ\n"),
                      binary("Greater", ">", "0002 OP_GT\n"), binary("Less", "<", "0002 OP_LT\n"),
                      binary("GreaterEqual", ">=", "0002 OP_GTE\n"),
                      binary("LessEqual", "<=", "0002 OP_LTE\n"),
                      binary("Plus", "+", "0002 OP_CALL_BUILTIN  add\n"),
                      binary("Minus", "-", "error: unknown binary op -"),
                      binary("Times", "*", "error: unknown binary op *"),
                      binary("Divide", "/", "error: unknown binary op /"),
                      binary("Modulo", "%", "error: unknown binary op %"),
                      binary("AndAsComparison", "and", "error: unknown binary op and"),
                      binary("Assignment", "=", "error: unknown binary op ="),
                      logical("And", "and", "0002 OP_AND\n"), logical("Or", "or", "0002 OP_OR\n"),
                      logical("Xor", "xor", "error: unknown logical op xor"),
                      logical("AndInCapitals", "AND", "error: unknown logical op AND"),
                      logical("ComparisonAsLogical", "==", "error: unknown logical op ==")),
    caseName);

// An if adds two jumps: OP_JUMP_IF_FALSE after the condition, aimed at the start of the
// else-branch, and OP_JUMP after the then-branch, aimed past the else-branch. In IfWithEmptyThen
// the false jump at 1 goes to 3, not 2, because the closing jump at 2 still belongs to the empty
// then-branch.
const BodyCase kIfBodies[] = {
    // Without an else-branch the OP_JUMP is still there and targets the next instruction.
    {"IfWithoutElse", [](Trees& t) { return Body{t.iff(t.ident("flag"), {t.accept()}, {})}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      flag\n"
     "0001 OP_JUMP_IF_FALSE 4\n"
     "0002 OP_ACCEPT\n"
     "0003 OP_JUMP          4\n"
     "0004 OP_RETURN\n"},
    {"IfWithEmptyThen", [](Trees& t) { return Body{t.iff(t.ident("flag"), {}, {t.accept()})}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      flag\n"
     "0001 OP_JUMP_IF_FALSE 3\n"
     "0002 OP_JUMP          4\n"
     "0003 OP_ACCEPT\n"
     "0004 OP_RETURN\n"},
    {"IfWithBothBranchesEmpty", [](Trees& t) { return Body{t.iff(t.ident("flag"), {}, {})}; },
     "== L ==\n"
     "0000 OP_LOAD_VAR      flag\n"
     "0001 OP_JUMP_IF_FALSE 3\n"
     "0002 OP_JUMP          3\n"
     "0003 OP_RETURN\n"},
    // The listing of an else-if chain keeps absolute targets.
    {"ElseIfChain",
     [](Trees& t) {
       // The second if is the one statement in the first one's else-branch. When a is false, the
       // jump at 1 goes to 4, where b is loaded. The jump at 3 skips the whole inner if and lands
       // on 8, the same place as the inner jumps.
       return Body{t.iff(t.ident("a"), {t.accept()}, {t.iff(t.ident("b"), {t.drop()}, {})})};
     },
     "== L ==\n"
     "0000 OP_LOAD_VAR      a\n"
     "0001 OP_JUMP_IF_FALSE 4\n"
     "0002 OP_ACCEPT\n"
     "0003 OP_JUMP          8\n"
     "0004 OP_LOAD_VAR      b\n"
     "0005 OP_JUMP_IF_FALSE 8\n"
     "0006 OP_DROP\n"
     "0007 OP_JUMP          8\n"
     "0008 OP_RETURN\n"},
    {"IfNestedInThen",
     [](Trees& t) {
       // The inner if ends inside the outer then-branch, so both its jumps go to the OP_ACCEPT at
       // 6 and not to the end of the listener. The outer false jump has to pass that OP_ACCEPT and
       // the jump at 7, which gives target 8.
       return Body{
           t.iff(t.ident("a"), {t.iff(t.ident("b"), {t.drop()}, {}), t.accept()}, {t.drop()})};
     },
     "== L ==\n"
     "0000 OP_LOAD_VAR      a\n"
     "0001 OP_JUMP_IF_FALSE 8\n"
     "0002 OP_LOAD_VAR      b\n"
     "0003 OP_JUMP_IF_FALSE 6\n"
     "0004 OP_DROP\n"
     "0005 OP_JUMP          6\n"
     "0006 OP_ACCEPT\n"
     "0007 OP_JUMP          9\n"
     "0008 OP_DROP\n"
     "0009 OP_RETURN\n"},
    {"IfAfterOtherCode",
     [](Trees& t) {
       // Code ahead of the if shifts its targets, since they count from the start of the listener:
       // the condition fills 1 to 3, the false jump sits at 4, and both jumps go to 7, the
       // OP_ACCEPT that follows the if.
       return Body{t.accept(), t.iff(t.logic(t.ident("a"), "and", t.ident("b")), {t.drop()}, {}),
                   t.accept()};
     },
     "== L ==\n"
     "0000 OP_ACCEPT\n"
     "0001 OP_LOAD_VAR      a\n"
     "0002 OP_LOAD_VAR      b\n"
     "0003 OP_AND\n"
     "0004 OP_JUMP_IF_FALSE 7\n"
     "0005 OP_DROP\n"
     "0006 OP_JUMP          7\n"
     "0007 OP_ACCEPT\n"
     "0008 OP_RETURN\n"},
};
INSTANTIATE_TEST_SUITE_P(Ifs, ListenerBodies, ::testing::ValuesIn(kIfBodies), caseName);

// The outcome is the message of the first failing node in the order the tree is compiled, however
// deep that node sits. A null pointer in place of a statement, condition, operand or value must
// come back as an error as well, not as a crash.
const BodyCase kFailingBodies[] = {
    // A listener whose third statement fails gives no chunk at all.
    {"ThirdStatementFails",
     [](Trees& t) {
       return Body{t.accept(), t.drop(), t.bin(t.ident("a"), "-", t.ident("b"))};
     },
     "error: unknown binary op -"},
    {"OnlyFirstErrorReported",
     [](Trees& t) {
       // Both statements are bad, with different operators, so the message shows which one was
       // reached first: "*" from the first statement, not "-" from the second.
       return Body{t.bin(t.ident("a"), "*", t.ident("b")), t.bin(t.ident("a"), "-", t.ident("b"))};
     },
     "error: unknown binary op *"},
    {"ErrorInCondition",
     [](Trees& t) { return Body{t.iff(t.bin(t.ident("a"), "%", t.ident("b")), {t.accept()}, {})}; },
     "error: unknown binary op %"},
    {"ErrorDeepInElseIf",
     [](Trees& t) {
       // The bad "/" sits in an assigned value, two else-branches down, so the error has to travel
       // out through the assignment and both ifs.
       return Body{t.iff(t.ident("a"), {t.accept()},
                         {t.iff(t.ident("b"), {t.drop()},
                                {t.assign("x", t.bin(t.ident("y"), "/", t.text("2")))})})};
     },
     "error: unknown binary op /"},
    {"ErrorInOperandOfLogical",
     [](Trees& t) {
       return Body{t.logic(t.ident("a"), "or", t.bin(t.ident("b"), "-", t.ident("c")))};
     },
     "error: unknown binary op -"},
    {"ErrorInAppendValue",
     [](Trees& t) { return Body{t.append("seen", t.bin(t.ident("b"), "-", t.ident("c")))}; },
     "error: unknown binary op -"},
    {"UnknownNodeKind",
     [](Trees& t) {
       return Body{t.accept(), t.make<StrangeNode>()};
     },
     "error: compile error: unknown node type StrangeNode"},
    {"MissingStatement",
     [](Trees& t) {
       // The null is a statement of its own here, after a good one. It gives the same message as a
       // null child inside a node.
       return Body{t.accept(), nullptr};
     },
     "error: compile error: missing node"},
    {"MissingCondition", [](Trees& t) { return Body{t.iff(nullptr, {t.accept()}, {})}; },
     "error: compile error: missing node"},
    {"MissingOperand", [](Trees& t) { return Body{t.bin(t.ident("a"), "==", nullptr)}; },
     "error: compile error: missing node"},
    {"MissingAssignedValue", [](Trees& t) { return Body{t.assign("x", nullptr)}; },
     "error: compile error: missing node"},
    {"MissingRemovedValue", [](Trees& t) { return Body{t.remove("seen", nullptr)}; },
     "error: compile error: missing node"},
    {"MissingStatementInElse", [](Trees& t) { return Body{t.iff(t.ident("a"), {}, {nullptr})}; },
     "error: compile error: missing node"},
};
INSTANTIATE_TEST_SUITE_P(Failures, ListenerBodies, ::testing::ValuesIn(kFailingBodies), caseName);

// ---------------------------------------------------------------------------
// Compile of single nodes

TEST(Compile, LiteralOnANewCompilerHasNoReturn) {
  Trees t;
  // A Compiler used directly adds no closing OP_RETURN, unlike CompileListener, so the expected
  // listing is the load alone.
  Compiler c = NewCompiler();
  CompileResult r = c.Compile(t.text("8080"));
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(FormatChunk(*r.value(), "g"), "== g ==\n0000 OP_LOAD_CONST    0\n");
  EXPECT_EQ(constants(*r.value()), "[8080]");
}

TEST(Compile, LiteralValueStoredUnchangedWhateverItsKind) {
  Trees t;
  Compiler c = NewCompiler();
  // The value is an integer although the node is labelled "string". The compiler has to store the
  // value as it is and must not convert it to match the label.
  CompileResult r = c.Compile(t.make<parser::LiteralNode>(Value::Integer(8080), "string"));
  ASSERT_TRUE(r.ok()) << r.error().Message;
  ASSERT_EQ(r.value()->Constants.size(), 1u);
  EXPECT_TRUE(r.value()->Constants[0] == Value::Integer(8080));
}

TEST(Compile, SecondCompileAppendsToTheSameChunk) {
  Trees t;
  Compiler c = NewCompiler();
  CompileResult first = c.Compile(t.text("a"));
  ASSERT_TRUE(first.ok());
  CompileResult second = c.Compile(t.assign("x", t.text("b")));
  ASSERT_TRUE(second.ok());
  // Both results point to the one chunk that the compiler keeps filling. The first result
  // therefore sees the later instructions too, and a caller who wants separate chunks needs a new
  // compiler for each.
  EXPECT_EQ(first.value().get(), second.value().get());
  EXPECT_EQ(FormatChunk(*second.value(), "g"),
            "== g ==\n"
            "0000 OP_LOAD_CONST    0\n"
            "0001 OP_LOAD_CONST    1\n"
            "0002 OP_STORE_VAR     x\n");
  // The constant index carries on from the first call, so "b" is number 1, as the OP_LOAD_CONST in
  // the listing above says.
  EXPECT_EQ(constants(*second.value()), "[a][b]");
}

TEST(Compile, GlobalStoresItsValue) {
  Trees t;
  parser::GlobalNode g("seen", t.newNode("List"));
  // The compiler is a temporary, gone at the end of this statement, yet the result still holds a
  // usable chunk.
  CompileResult r = NewCompiler().Compile(&g);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(FormatChunk(*r.value(), "g"),
            "== g ==\n0000 OP_CALL_BUILTIN  new_List\n0001 OP_STORE_VAR     seen\n");
}

TEST(Compile, ErrorGivesNoChunk) {
  Trees t;
  CompileResult r = NewCompiler().Compile(t.bin(t.text("1"), "-", t.text("2")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message, "unknown binary op -");
  // Error() adds nothing to the message for an error from this hand-built tree.
  EXPECT_EQ(r.error().Error(), "unknown binary op -");
}

TEST(Compile, MissingNode) {
  CompileResult r = NewCompiler().Compile(nullptr);
  // A null root is treated like a null child: an ordinary error, with no chunk.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message, "compile error: missing node");
}

TEST(Compile, ProgramWithoutListenersCompilesItsGlobalsInOrder) {
  parser::ProgramNode program;
  // The nodes come from the program's own arena, so they live as long as the tree that points to
  // them and no separate builder is needed.
  auto* a = program.arena->make<parser::IdentNode>("a");
  auto* lit = program.arena->make<parser::LiteralNode>(Value::Text("web"), "string");
  // The directive leaves no trace in the expected listing: only the two globals give instructions,
  // and no OP_RETURN closes them.
  program.Directives.push_back({"@type", "web"});
  program.Globals.emplace_back("x", a);
  program.Globals.emplace_back("y", lit);
  CompileResult r = NewCompiler().Compile(&program);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(FormatChunk(*r.value(), "p"),
            "== p ==\n"
            "0000 OP_LOAD_VAR      a\n"
            "0001 OP_STORE_VAR     x\n"
            "0002 OP_LOAD_CONST    0\n"
            "0003 OP_STORE_VAR     y\n");
}

using CompileDeathTest = ::testing::Test;

TEST_F(CompileDeathTest, ListenerHandedToCompileEndsTheProcess) {
  // The threadsafe style starts the test program afresh for the child process and runs this test
  // again from its beginning, instead of carrying on from a fork in the middle.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Trees t;
  parser::ListenerNode l = t.listener("L", {t.accept()});
  // The text is a pattern matched against what the dying process writes to stderr, so changing the
  // compiler's message breaks this test and the next.
  EXPECT_DEATH((void)NewCompiler().Compile(&l),
               "Listeners should be compiled separately or with JUMPs");
}

TEST_F(CompileDeathTest, ProgramWithListenerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  parser::ProgramNode program;
  // The global could be compiled without trouble, so it is the listener added after it that must
  // end the process, even with an empty body.
  program.Globals.emplace_back("x", program.arena->make<parser::IdentNode>("a"));
  program.Listeners.emplace_back("L", NodeList{});
  EXPECT_DEATH((void)NewCompiler().Compile(&program),
               "Listeners should be compiled separately or with JUMPs");
}

// ---------------------------------------------------------------------------
// Parsed scripts to listings

struct Script {
  // The tokens are made from this text and the tree from those tokens, so the three are kept
  // together and the text stays unchanged. Members are destroyed in reverse order: result, then
  // tokens, then text.
  std::string text;
  lexer::TokenList tokens;
  // Optional because the result can't exist until the text has been lexed. parseScript fills it
  // before returning, so callers use it without testing for presence, though they still have to
  // ask whether the parse succeeded.
  std::optional<parser::ParseResult> result;
};

std::unique_ptr<Script> parseScript(std::string text) {
  // Allocated on the heap so that text and tokens keep their addresses when the script is handed
  // back. Moving a std::string can move its characters when they are stored inside the object,
  // which would break references into them.
  auto s = std::make_unique<Script>();
  s->text = std::move(text);
  s->tokens = lexer::NewLexer(s->text).Compile();
  s->result.emplace(parser::NewParser(s->tokens).Parse());
  return s;
}

// Every listener's listing, one after the other, as `disasm` prints them.
std::string listings(const std::string& text) {
  auto s = parseScript(text);
  // A parse error is returned in place of the listing, so a test that expects a listing fails and
  // shows the message.
  if (!s->result->ok()) return s->result->error().Error();
  std::string out;
  for (const parser::ListenerNode& l : s->result->value()->Listeners) {
    CompileResult r = CompileListener(l);
    // Keeps the listings made so far and names the listener that failed, which makes the
    // difference in a failing test easier to place.
    if (!r.ok()) return out + "error in " + std::string(l.Name) + ": " + r.error().Message;
    out += FormatChunk(*r.value(), l.Name);
  }
  return out;
}

// Each operator's row says whether it compiles, and the checker and editors
// trust it; the compiler's switch is what decides. Each parses to the node
// its row names, as the last operation of its condition.
TEST(CompileScript, OperatorsCompileAsTheirRowsSay) {
  // The loop runs over the parser's own table, so an operator added there is tested here without a
  // new case, and its `compiles` flag has to agree with the compiler from the start.
  for (const parser::OperatorInfo& op : parser::kOperators) {
    // A prefix operator has one operand and an infix one has two, so "not" gives "not conn.port"
    // while "==" gives "conn.port == '22'".
    const std::string condition = op.fixity == parser::Fixity::Prefix
                                      ? std::string(op.text) + " conn.port"
                                      : "conn.port " + std::string(op.text) + " '22'";
    const std::string script = "listener L(conn) { if " + condition + " then drop end }";
    auto s = parseScript(script);
    ASSERT_TRUE(s->result->ok()) << script;
    const parser::ListenerNode& l = s->result->value()->Listeners.at(0);
    // The cast is unchecked and relies on the script built above, whose first statement is an if.
    const auto* test = static_cast<const parser::IfNode*>(l.Body[0])->Condition;
    EXPECT_EQ(test->kind, op.node) << op.text;
    // Failing to compile is a correct result for a row that says so. The check compares the two
    // flags and doesn't look at the error message.
    EXPECT_EQ(CompileListener(l).ok(), op.compiles) << op.text;
  }
}

TEST(CompileScript, GuardScriptMatchesTheHandBuiltTree) {
  // The expected listing is the one from the hand-built tree in CompileListenerGuard, so the
  // parser must produce a tree that compiles to the same code.
  EXPECT_EQ(listings("listener guard(conn) {\n"
                     "  if conn.ip == '10.0.0.1' then drop else accept end\n"
                     "}\n"),
            "== guard ==\n"
            "0000 OP_LOAD_VAR      conn\n"
            "0001 OP_GET_MEMBER    ip\n"
            "0002 OP_LOAD_CONST    0\n"
            "0003 OP_EQ\n"
            "0004 OP_JUMP_IF_FALSE 7\n"
            "0005 OP_DROP\n"
            "0006 OP_JUMP          8\n"
            "0007 OP_ACCEPT\n"
            "0008 OP_RETURN\n");
}

// Brackets compile to nothing of their own: a script lists the same with or
// without those that repeat the left-to-right grouping, and around leaves.
TEST(CompileScript, BracketsThatRepeatTheGroupingListTheSame) {
  // Without brackets the condition groups from the left, as ((conn.ip in office) == b) and x. The
  // first variant writes just that grouping out, the second also puts brackets around names, and
  // neither may change the listing.
  const std::string plain =
      "listener L(conn) { if conn.ip in office == b and x then drop end y = a + 'z' }";
  for (const char* bracketed :
       {"listener L(conn) { if ((conn.ip in office) == b) and x then drop end y = (a) + ('z') }",
        "listener L(conn) { if (((conn.ip) in (office)) == (b) and (x)) then drop end y = ((a + "
        "'z')) }"}) {
    EXPECT_EQ(listings(bracketed), listings(plain)) << bracketed;
  }
}

// A group on the right is evaluated before the operator that takes it; `not`
// is its operand, then OP_NOT.
TEST(CompileScript, GroupsAndNotList) {
  // The first "not" covers the bracketed "in" test alone, so OP_NOT comes at 4, before anything on
  // the right of "and" is loaded. The right group fills 5 to 8, with its own "not" applied to b at
  // 7, and OP_AND at 9 then joins the two results.
  EXPECT_EQ(listings("listener L(conn) {\n"
                     "  if not (conn.ip in office) and (a or not b) then drop end\n"
                     "}\n"),
            "== L ==\n"
            "0000 OP_LOAD_VAR      conn\n"
            "0001 OP_GET_MEMBER    ip\n"
            "0002 OP_LOAD_VAR      office\n"
            "0003 OP_CALL_BUILTIN  in\n"
            "0004 OP_NOT\n"
            "0005 OP_LOAD_VAR      a\n"
            "0006 OP_LOAD_VAR      b\n"
            "0007 OP_NOT\n"
            "0008 OP_OR\n"
            "0009 OP_AND\n"
            "0010 OP_JUMP_IF_FALSE 13\n"
            "0011 OP_DROP\n"
            "0012 OP_JUMP          13\n"
            "0013 OP_RETURN\n");
  // "not" binds more tightly than "<": both OP_NOT instructions follow the constant 22 and come
  // before conn.port is loaded, so the comparison takes the twice negated value as its left
  // operand.
  EXPECT_EQ(listings("listener L(conn) { x = not not 22 < conn.port }"),
            "== L ==\n"
            "0000 OP_LOAD_CONST    0\n"
            "0001 OP_NOT\n"
            "0002 OP_NOT\n"
            "0003 OP_LOAD_VAR      conn\n"
            "0004 OP_GET_MEMBER    port\n"
            "0005 OP_LT\n"
            "0006 OP_STORE_VAR     x\n"
            "0007 OP_RETURN\n");
}

// A set written in brackets after `in` is read when the listener compiles,
// as one without them: its error points at the entry.
TEST(CompileScript, SetInBracketsIsReadAtCompileTime) {
  const std::string text = "listener L(conn) {\n  if conn.ip in ('10.0.0.0/33') then drop end\n}\n";
  auto s = parseScript(text);
  // The parser accepts the script, so the bad prefix length is found by CompileListener and not
  // before.
  ASSERT_TRUE(s->result->ok());
  const CompileResult r = CompileListener(s->result->value()->Listeners[0]);
  ASSERT_FALSE(r.ok());
  // Describe needs the source text to turn the error's position into a line and column. In the
  // second line the bracket is at column 17 and the quote at 18, so column 19 is the first
  // character of the entry inside the quotes.
  EXPECT_EQ(Describe(r.error(), text),
            "line 2, col 19: malformed set: '10.0.0.0/33' is not an address or prefix: the "
            "length is above 32");
}

TEST(CompileScript, ElseIfChainClosedEitherWayListsTheSame) {
  // Three branches of four instructions each fill 0 to 11, so the jump that closes a taken branch
  // goes to 12. A false condition moves on by one branch: from 1 to 4, from 5 to 8, from 9 to 12.
  const std::string expected =
      "== L ==\n"
      "0000 OP_LOAD_VAR      a\n"
      "0001 OP_JUMP_IF_FALSE 4\n"
      "0002 OP_ACCEPT\n"
      "0003 OP_JUMP          12\n"
      "0004 OP_LOAD_VAR      b\n"
      "0005 OP_JUMP_IF_FALSE 8\n"
      "0006 OP_DROP\n"
      "0007 OP_JUMP          12\n"
      "0008 OP_LOAD_VAR      c\n"
      "0009 OP_JUMP_IF_FALSE 12\n"
      "0010 OP_ACCEPT\n"
      "0011 OP_JUMP          12\n"
      "0012 OP_RETURN\n";
  // The same chain is closed in three ways: by a single "end", by one "end" per if, and by the
  // listener's closing brace alone.
  for (const char* script :
       {"listener L(x) { if a then accept else if b then drop else if c then accept end }",
        "listener L(x) { if a then accept else if b then drop else if c then accept end end end }",
        "listener L(x) { if a then accept else if b then drop else if c then accept }"})
    EXPECT_EQ(listings(script), expected) << script;
}

TEST(CompileScript, LiteralsOfEveryKindBecomeTextConstants) {
  // A number and a boolean written without quotes arrive in the pool as texts, "8080" and "true".
  // The conversion doesn't happen in the compiler, which stores an integer value unchanged when it
  // is given one.
  auto s = parseScript("listener L(c) { x = 8080 y = true z = 'q' }");
  ASSERT_TRUE(s->result->ok());
  CompileResult r = CompileListener(s->result->value()->Listeners[0]);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value()->Constants.size(), 3u);
  EXPECT_TRUE(r.value()->Constants[0] == Value::Text("8080"));
  EXPECT_TRUE(r.value()->Constants[1] == Value::Text("true"));
  EXPECT_TRUE(r.value()->Constants[2] == Value::Text("q"));
}

// The chunk outlives the script text and tree it was compiled from.
TEST(CompileScript, ChunkOutlivesTreeAndText) {
  // The script is destroyed when the lambda returns, so the chunk has to own its names by the time
  // it is listed. The 27-character member name is too long for the in-place buffer of common
  // std::string implementations, which makes a leftover reference into the freed script easier to
  // notice.
  CompileResult r = [] {
    auto s = parseScript("listener L(c) { seen append conn.hostname_that_is_quite_long }");
    return CompileListener(s->result->value()->Listeners[0]);
  }();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FormatChunk(*r.value(), "L"),
            "== L ==\n"
            "0000 OP_LOAD_VAR      seen\n"
            "0001 OP_LOAD_VAR      conn\n"
            "0002 OP_GET_MEMBER    hostname_that_is_quite_long\n"
            "0003 OP_CALL_BUILTIN  append\n"
            "0004 OP_RETURN\n");
}

// Given the source's lines, a listener's chunk says which line each
// instruction came from, one run per change of line, with the same code as
// without them. The tree shares leaves as loading parses it: a leaf takes
// its operator's or statement's line, never that of its first use (conn.port
// on line 9 is first used on line 2), and a leaf statement's is not known.
TEST(CompileScript, LineTableNamesEachInstructionsLine) {
  auto s = parseScript(
      "listener L(conn) {\n"          // 1
      "  x = conn.port\n"             // 2
      "  if conn.ip == '10.0.0.1'\n"  // 3
      "     and flag then\n"          // 4
      "    seen append conn.ip\n"     // 5
      "  else\n"                      // 6
      "    drop\n"                    // 7
      "  end\n"                       // 8
      "  y = conn.port\n"             // 9
      "  accept\n"                    // 10
      "}\n");
  ASSERT_TRUE(s->result->ok());
  const parser::ListenerNode& listener = s->result->value()->Listeners[0];
  // Built from the same text that was parsed, since a line table from another text would give
  // wrong lines for the tree's positions.
  const lexer::LineIndex lines(s->text);
  CompileResult withLines = CompileListener(listener, &lines);
  CompileResult without = CompileListener(listener);
  ASSERT_TRUE(withLines.ok());
  ASSERT_TRUE(without.ok());
  const Chunk& chunk = *withLines.value();
  // Passing the lines must add information without changing any instruction or operand.
  EXPECT_EQ(FormatChunk(chunk, "L"), FormatChunk(*without.value(), "L"));
  // Without a line index the table stays empty instead of being filled with zeros.
  EXPECT_TRUE(without.value()->Lines.empty());

  const std::vector<std::uint32_t> expected = {
      2, 2, 2,     // LOAD_VAR conn, GET_MEMBER port, STORE_VAR x
      3, 3, 3, 3,  // LOAD_VAR conn, GET_MEMBER ip, LOAD_CONST, EQ
      4, 4,        // LOAD_VAR flag, AND: the "and" is on line 4
      3,           // JUMP_IF_FALSE: the if's
      5, 5, 5, 5,  // LOAD_VAR seen, LOAD_VAR conn, GET_MEMBER ip, CALL_BUILTIN append
      3,           // JUMP past the else: the if's
      0,           // DROP, a leaf statement
      9, 9, 9,     // LOAD_VAR conn, GET_MEMBER port, STORE_VAR y
      0, 0,        // ACCEPT, RETURN
  };
  // Lengths are compared first because the loop pairs the two by index; on a mismatch the listing
  // is printed to show what was added or lost.
  ASSERT_EQ(chunk.Code.size(), expected.size()) << FormatChunk(chunk, "L");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(chunk.LineOf(static_cast<std::int64_t>(i)), expected[i]) << "instruction " << i;
  }
  const std::vector<bytecode::LineRun> runs = {{0, 2},  {3, 3},  {7, 4},  {9, 3}, {10, 5},
                                               {14, 3}, {15, 0}, {16, 9}, {19, 0}};
  EXPECT_EQ(chunk.Lines, runs);
  // Indices before the first and after the last instruction give 0, the same answer as for an
  // unknown line, so a caller need not check the range.
  EXPECT_EQ(chunk.LineOf(-1), 0u);
  EXPECT_EQ(chunk.LineOf(static_cast<std::int64_t>(expected.size())), 0u);
}

// ---------------------------------------------------------------------------
// Deep and long trees compile without recursion

TEST(CompileLarge, ElseIfChainOf5000BranchesKeepsAbsoluteTargets) {
  constexpr int kBranches = 5000;
  std::string text = "listener L(conn) {\n";
  // Only the first branch starts with a plain "if". The rest continue its else-branch, so the tree
  // is nested as deep as the chain is long, and a single "end" closes it.
  for (int i = 0; i < kBranches; ++i)
    text += i == 0 ? "if a then accept\n" : "else if a then accept\n";
  text += "end\n}\n";
  auto s = parseScript(std::move(text));
  ASSERT_TRUE(s->result->ok()) << s->result->error().Error();
  CompileResult r = CompileListener(s->result->value()->Listeners[0]);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  const auto& code = r.value()->Code;
  // Four instructions per branch and the final OP_RETURN make 20001.
  ASSERT_EQ(code.size(), 4u * kBranches + 1);
  // Mismatches are counted and checked once after the loop, so a systematic mistake gives one
  // failure instead of thousands.
  int wrong = 0;
  for (int k = 0; k < kBranches; ++k) {
    // Each branch: LOAD_VAR a, JUMP_IF_FALSE <next branch>, ACCEPT, JUMP <end>.
    wrong += code[4 * k].Opcode != OP_LOAD_VAR;
    // For branch 2 the false jump is at 9 and goes to 12, where branch 3 starts. For the last
    // branch the same formula gives 20000, the OP_RETURN.
    wrong += !(code[4 * k + 1].Opcode == OP_JUMP_IF_FALSE &&
               code[4 * k + 1].Operand == Value::Integer(4 * k + 4));
    wrong += code[4 * k + 2].Opcode != OP_ACCEPT;
    // A taken branch leaves the whole chain in one jump to 20000, rather than hopping through the
    // ends of the branches after it.
    wrong += !(code[4 * k + 3].Opcode == OP_JUMP &&
               code[4 * k + 3].Operand == Value::Integer(4 * kBranches));
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(code.back().Opcode, OP_RETURN);
}

TEST(CompileLarge, TenThousandNestedIfs) {
  constexpr int kDepth = 10000;
  std::string text = "listener L(conn) {\n";
  // Here the nesting is in the then-branches, unlike the else-if chain, so the closing jumps pile
  // up after the innermost statement.
  for (int i = 0; i < kDepth; ++i) text += "if a then\n";
  text += "accept\n";
  for (int i = 0; i < kDepth; ++i) text += "end\n";
  text += "}\n";
  auto s = parseScript(std::move(text));
  ASSERT_TRUE(s->result->ok()) << s->result->error().Error();
  CompileResult r = CompileListener(s->result->value()->Listeners[0]);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  const auto& code = r.value()->Code;
  // 2 instructions per condition, the ACCEPT, one OP_JUMP per if, OP_RETURN.
  ASSERT_EQ(code.size(), 3u * kDepth + 2);
  int wrong = 0;
  for (int k = 0; k < kDepth; ++k) {
    // The k-th if (from the outside) closes with the jump at 3*kDepth - k, and
    // both of its jumps target the instruction after that one.
    const std::int64_t jumpAt = 3 * kDepth - k;
    // The conditions come first, two instructions each, so the k-th starts at 2*k. The outermost
    // if has its closing jump at 30000 and targets 30001, the OP_RETURN; the innermost has it at
    // 20001, right after the OP_ACCEPT at 20000.
    wrong += !(code[2 * k].Opcode == OP_LOAD_VAR);
    wrong += !(code[2 * k + 1].Opcode == OP_JUMP_IF_FALSE &&
               code[2 * k + 1].Operand == Value::Integer(jumpAt + 1));
    wrong +=
        !(code[jumpAt].Opcode == OP_JUMP && code[jumpAt].Operand == Value::Integer(jumpAt + 1));
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(code[2 * kDepth].Opcode, OP_ACCEPT);
  EXPECT_EQ(code.back().Opcode, OP_RETURN);
}

TEST(CompileLarge, MillionOperandExpression) {
  constexpr int kOperands = 1000000;
  std::string text = "global g = a";
  // Four characters per operand, the length of " + a", so the text grows without being reallocated
  // on the way.
  text.reserve(text.size() + 4 * kOperands);
  // Starts at 1 because the first operand is already part of the text.
  for (int i = 1; i < kOperands; ++i) text += " + a";
  auto s = parseScript(std::move(text));
  ASSERT_TRUE(s->result->ok()) << s->result->error().Error();
  CompileResult r = NewCompiler().Compile(&s->result->value()->Globals[0]);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  const auto& code = r.value()->Code;
  // One load for the first operand, two instructions for each of the 999999 operators and the
  // final store make exactly 2000000. A global gets no OP_RETURN.
  ASSERT_EQ(code.size(), 2u * kOperands);
  // LOAD_VAR a, then (LOAD_VAR a, CALL_BUILTIN add) per operator, then STORE_VAR g.
  int wrong = code[0].Opcode != OP_LOAD_VAR;
  // The pairs start at 1, after the first load, and the bound leaves out the final store. An add
  // directly after each load shows that the expression groups from the left; grouping from the
  // right would put all the loads first.
  for (std::size_t i = 1; i + 1 < code.size(); i += 2) {
    wrong += !(code[i].Opcode == OP_LOAD_VAR && code[i].Operand == Value::Text("a"));
    wrong += !(code[i + 1].Opcode == OP_CALL_BUILTIN && code[i + 1].Operand == Value::Text("add"));
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(code.back().Opcode, OP_STORE_VAR);
  EXPECT_TRUE(code.back().Operand == Value::Text("g"));
}

// Brackets and `not`s as deep as the parser allows compile without recursion.
TEST(CompileLarge, DeepestBracketsAndNots) {
  // A level uses up two steps of nesting, one for "not" and one for its bracket, so half the
  // parser's limit is as many levels as fit.
  const std::size_t depth = parser::kMaxExprNesting / 2;
  std::string text = "global g = ";
  for (std::size_t i = 0; i < depth; ++i) text += "not (";
  text += "a" + std::string(depth, ')');
  auto s = parseScript(std::move(text));
  ASSERT_TRUE(s->result->ok()) << s->result->error().Error();
  CompileResult r = NewCompiler().Compile(&s->result->value()->Globals[0]);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  const auto& code = r.value()->Code;
  // One load, one OP_NOT per level and one store. The brackets add nothing.
  ASSERT_EQ(code.size(), depth + 2);
  EXPECT_EQ(code[0].Opcode, OP_LOAD_VAR);
  EXPECT_EQ(std::count_if(code.begin(), code.end(),
                          [](const bytecode::Instruction& i) { return i.Opcode == OP_NOT; }),
            static_cast<std::ptrdiff_t>(depth));
  EXPECT_EQ(code.back().Opcode, OP_STORE_VAR);
}

// ---------------------------------------------------------------------------
// Chunks and their listing

TEST(Chunk, AddConstantNeverShares) {
  auto chunk = bytecode::NewChunk();
  EXPECT_TRUE(chunk->Code.empty());
  EXPECT_TRUE(chunk->Constants.empty());
  // The return value is the index of the new entry, counting from 0, which is the number an
  // OP_LOAD_CONST carries as its operand.
  EXPECT_EQ(chunk->AddConstant(Value::Text("a")), 0);
  EXPECT_EQ(chunk->AddConstant(Value::Text("b")), 1);
  EXPECT_EQ(chunk->AddConstant(Value::Text("c")), 2);
  // The equal text at index 0 is not reused, so the pool grows by one for each call.
  EXPECT_EQ(chunk->AddConstant(Value::Text("a")), 3);
  EXPECT_EQ(constants(*chunk), "[a][b][c][a]");
}

struct ListingCase {
  const char* name;
  // Pairs of opcode and operand. The opcode is a plain 64-bit integer, so cases can hold numbers
  // that no instruction has.
  std::vector<std::pair<std::int64_t, Value>> code;
  std::string listing;  // under the name "c"
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, FormatsEachInstruction) {
  Chunk chunk;
  // Write appends the pair as given, unknown opcodes included, so it is left to the formatter to
  // cope with them.
  for (const auto& [op, operand] : GetParam().code) chunk.Write(op, operand);
  EXPECT_EQ(FormatChunk(chunk, "c"), GetParam().listing);
}

// The two ends of the opcode's range check that looking up a name works for numbers far outside
// the instruction set.
constexpr std::int64_t kMaxOp = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinOp = std::numeric_limits<std::int64_t>::min();

// With an operand, the name is padded to 16 characters and followed by one space, so operands line
// up: OP_JUMP gets ten spaces, OP_JUMP_IF_FALSE gets one. A nil operand prints neither padding nor
// text, whereas an empty text still leaves the padding at the end of the line. Opcodes outside the
// instruction set are listed as UNKNOWN by the same rules.
INSTANTIATE_TEST_SUITE_P(
    Instructions, Listing,
    ::testing::Values(
        ListingCase{"EmptyChunk", {}, "== c ==\n"},
        ListingCase{"ReturnOnly", {{OP_RETURN, Value::Nil()}}, "== c ==\n0000 OP_RETURN\n"},
        ListingCase{"IntegerZeroIsPrinted",
                    {{OP_LOAD_CONST, Value::Integer(0)}},
                    "== c ==\n0000 OP_LOAD_CONST    0\n"},
        ListingCase{"NegativeInteger",
                    {{OP_JUMP, Value::Integer(-3)}},
                    "== c ==\n0000 OP_JUMP          -3\n"},
        ListingCase{"SixteenCharacterName",
                    {{OP_JUMP_IF_FALSE, Value::Integer(12)}},
                    "== c ==\n0000 OP_JUMP_IF_FALSE 12\n"},
        ListingCase{"TextUnquotedWithSpaces",
                    {{OP_LOAD_VAR, Value::Text("a 'b'")}},
                    "== c ==\n0000 OP_LOAD_VAR      a 'b'\n"},
        // An empty text is an operand, not a missing one.
        ListingCase{"EmptyTextOperand",
                    {{OP_LOAD_VAR, Value::Text("")}},
                    "== c ==\n0000 OP_LOAD_VAR      \n"},
        ListingCase{
            "Opcode20WithOperand", {{20, Value::Integer(5)}}, "== c ==\n0000 UNKNOWN          5\n"},
        ListingCase{"Opcode20Alone", {{20, Value::Nil()}}, "== c ==\n0000 UNKNOWN\n"},
        ListingCase{"NegativeOpcodeWithOperand",
                    {{-1, Value::Text("x")}},
                    "== c ==\n0000 UNKNOWN          x\n"},
        ListingCase{"NegativeOpcodeAlone", {{-1, Value::Nil()}}, "== c ==\n0000 UNKNOWN\n"},
        ListingCase{"ExtremeOpcodes",
                    {{kMaxOp, Value::Nil()}, {kMinOp, Value::Nil()}},
                    "== c ==\n0000 UNKNOWN\n0001 UNKNOWN\n"},
        ListingCase{"EveryOpcodeInOrder",
                    {{OP_LOAD_CONST, Value::Nil()},
                     {OP_LOAD_VAR, Value::Nil()},
                     {OP_STORE_VAR, Value::Nil()},
                     {OP_GET_MEMBER, Value::Nil()},
                     {OP_EQ, Value::Nil()},
                     {OP_NEQ, Value::Nil()},
                     {OP_GT, Value::Nil()},
                     {OP_LT, Value::Nil()},
                     {OP_GTE, Value::Nil()},
                     {OP_LTE, Value::Nil()},
                     {OP_AND, Value::Nil()},
                     {OP_OR, Value::Nil()},
                     {OP_NOT, Value::Nil()},
                     {OP_JUMP, Value::Nil()},
                     {OP_JUMP_IF_FALSE, Value::Nil()},
                     {OP_ACCEPT, Value::Nil()},
                     {OP_DROP, Value::Nil()},
                     {OP_CALL_BUILTIN, Value::Nil()},
                     {OP_RETURN, Value::Nil()},
                     {OP_HALT, Value::Nil()},
                     {20, Value::Nil()}},
                    "== c ==\n"
                    "0000 OP_LOAD_CONST\n0001 OP_LOAD_VAR\n0002 OP_STORE_VAR\n0003 OP_GET_MEMBER\n"
                    "0004 OP_EQ\n0005 OP_NEQ\n0006 OP_GT\n0007 OP_LT\n0008 OP_GTE\n0009 OP_LTE\n"
                    "0010 OP_AND\n0011 OP_OR\n0012 OP_NOT\n0013 OP_JUMP\n0014 OP_JUMP_IF_FALSE\n"
                    "0015 OP_ACCEPT\n0016 OP_DROP\n0017 OP_CALL_BUILTIN\n0018 OP_RETURN\n"
                    "0019 OP_HALT\n0020 UNKNOWN\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// Every opcode's number, written out, and the name the listing prints for
// that number: reordering the instruction set would renumber the bytecode.
TEST(ListingOpcodes, NumbersAreFixed) {
  // The position of a row is the number it checks, so the rows have to stay in numeric order and a
  // new opcode belongs at the end.
  const struct {
    std::int64_t op;
    const char* listed;
  } kByNumber[] = {
      {OP_LOAD_CONST, "OP_LOAD_CONST"},
      {OP_LOAD_VAR, "OP_LOAD_VAR"},
      {OP_STORE_VAR, "OP_STORE_VAR"},
      {OP_GET_MEMBER, "OP_GET_MEMBER"},
      {OP_EQ, "OP_EQ"},
      {OP_NEQ, "OP_NEQ"},
      {OP_GT, "OP_GT"},
      {OP_LT, "OP_LT"},
      {OP_GTE, "OP_GTE"},
      {OP_LTE, "OP_LTE"},
      {OP_AND, "OP_AND"},
      {OP_OR, "OP_OR"},
      {OP_NOT, "OP_NOT"},
      {OP_JUMP, "OP_JUMP"},
      {OP_JUMP_IF_FALSE, "OP_JUMP_IF_FALSE"},
      {OP_ACCEPT, "OP_ACCEPT"},
      {OP_DROP, "OP_DROP"},
      {OP_CALL_BUILTIN, "OP_CALL_BUILTIN"},
      {OP_RETURN, "OP_RETURN"},
      {OP_HALT, "OP_HALT"},
  };
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(std::size(kByNumber)); ++n) {
    const auto& row = kByNumber[n];
    // Two separate checks: the constant must equal its position, and the listing of the bare
    // number must print its name. OP_JUMP, for example, stands at index 13 and has to be both 13
    // and listed as "OP_JUMP".
    EXPECT_EQ(row.op, n) << row.listed;
    Chunk chunk;
    chunk.Write(n, Value::Nil());
    EXPECT_EQ(FormatChunk(chunk, "c"), "== c ==\n0000 " + std::string(row.listed) + "\n");
  }
}

TEST(ListingHeader, NameIsWrittenUnchanged) {
  Chunk chunk;
  // An empty name leaves the two spaces around it in place, and the header is written even for a
  // chunk without instructions.
  EXPECT_EQ(FormatChunk(chunk, ""), "==  ==\n");
  EXPECT_EQ(FormatChunk(chunk, "two words"), "== two words ==\n");
}

TEST(ListingOffsets, PaddedToFourDigitsThenWrittenWhole) {
  Chunk chunk;
  // Fills offsets 0 to 10000, so the load written next gets 10001 and both sides of the step from
  // four to five digits are covered.
  for (int i = 0; i < 10001; ++i) chunk.Write(OP_ACCEPT, Value::Nil());
  chunk.Write(OP_LOAD_CONST, Value::Integer(7));
  std::istringstream in(FormatChunk(chunk, "big"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 10002 instructions and the header. Because of the header, lines[i] shows offset i - 1.
  ASSERT_EQ(lines.size(), 10003u);
  EXPECT_EQ(lines[0], "== big ==");
  EXPECT_EQ(lines[1], "0000 OP_ACCEPT");
  EXPECT_EQ(lines[43], "0042 OP_ACCEPT");
  EXPECT_EQ(lines[1000], "0999 OP_ACCEPT");
  EXPECT_EQ(lines[10000], "9999 OP_ACCEPT");
  // Four digits are a minimum width, not a limit: the offset grows to five digits and pushes the
  // rest of the line one place to the right.
  EXPECT_EQ(lines[10001], "10000 OP_ACCEPT");
  EXPECT_EQ(lines[10002], "10001 OP_LOAD_CONST    7");
}

TEST(ListingOutput, DisassembleWritesTheFormattedListing) {
  Chunk chunk;
  chunk.Write(OP_LOAD_VAR, Value::Text("conn"));
  chunk.Write(OP_RETURN, Value::Nil());
  // The temporary file is removed by the system library when it is closed, so the test leaves
  // nothing behind.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  bytecode::DisassembleChunk(chunk, "out", f);
  std::fflush(f);
  // A stream that was just written must be flushed or repositioned before it is read, and the
  // reading has to start at the beginning.
  std::rewind(f);
  std::string written;
  char buf[256];
  // The buffer has no terminating zero, so the number of characters read is passed to append.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) written.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(written, FormatChunk(chunk, "out"));
  // The literal text is checked as well as the formatter's output, so a mistake shared by both
  // functions would still show up.
  EXPECT_EQ(written, "== out ==\n0000 OP_LOAD_VAR      conn\n0001 OP_RETURN\n");
}

}  // namespace
}  // namespace qel::compiler
