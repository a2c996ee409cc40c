// The parser on whole scripts: the trees it builds (printed as S-expressions),
// the exact text and position of every error, and very deep or long input.
#include "parser/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lexer/lexer.hpp"
#include "parser/ast.hpp"

namespace qel::parser {
namespace {

// ---------------------------------------------------------------------------
// Printing trees
//
//   (program DIRECTIVES... GLOBALS... LISTENERS...)
//   (@key raw)  (global NAME EXPR)  (listener NAME STMT...)
//   (if COND (then STMT...) (else STMT...))
//   (OP LEFT RIGHT) for comparisons and arithmetic, (logic OP LEFT RIGHT) for and/or
//   [EXPR] for brackets, (not EXPR)
//   obj.field  name  (string "v") (numeric "v") (boolean "v")
//   accept  drop  (append COLL EXPR)  (remove COLL EXPR)  (new TYPE)  (set NAME EXPR)

std::string show(const Node* n);

// Puts the space in front of each node rather than between nodes, so the result can be glued
// straight onto a word. Statements a and b after "(then" give "(then a b)", and an empty list
// gives "(then)" with no stray space.
std::string showList(NodeList nodes) {
  std::string s;
  for (const Node* n : nodes) s += " " + show(n);
  return s;
}

// Calls itself for child nodes, so the stack it needs grows with the depth of the tree. The tests
// that build trees thousands of levels deep walk them with ifDepth(), nesting() or a loop of their
// own, and use this on small parts at most. A null child prints as a visible word, so a hole in
// the tree shows up as a text mismatch instead of a crash.
std::string show(const Node* n) {
  if (n == nullptr) return "<missing>";
  // The kind tag alone picks the static_cast in each case, with nothing checked at run time. A
  // case must therefore cast to the struct that belongs to its tag, or it reads the wrong fields.
  switch (n->kind) {
    // Both branches are printed even when they hold nothing, so an if without an else and an if
    // with an empty else look the same: "(if a (then accept) (else))".
    case NodeKind::If: {
      auto* i = static_cast<const IfNode*>(n);
      return "(if " + show(i->Condition) + " (then" + showList(i->Consequence) + ") (else" +
             showList(i->Alternative) + "))";
    }
    case NodeKind::BinaryExpr: {
      auto* b = static_cast<const BinaryExprNode*>(n);
      return "(" + std::string(b->Op) + " " + show(b->Left) + " " + show(b->Right) + ")";
    }
    // The extra word "logic" keeps this node type apart from BinaryExprNode. Without it an and/or
    // built as the wrong node would print the same text as the right one, and the tables could not
    // tell.
    case NodeKind::LogicalExpr: {
      auto* b = static_cast<const LogicalExprNode*>(n);
      return "(logic " + std::string(b->Op) + " " + show(b->Left) + " " + show(b->Right) + ")";
    }
    // A bracket pair is a node of its own in the tree, so (a) and a are different results. Square
    // brackets are printed because round ones already enclose the printed nodes: ((a)) in a script
    // becomes [[a]].
    case NodeKind::Group:
      return "[" + show(static_cast<const GroupNode*>(n)->Inner) + "]";
    case NodeKind::Not:
      return "(not " + show(static_cast<const NotNode*>(n)->Operand) + ")";
    // Object and Field are plain names, not child nodes, so nothing recurses here. That fits the
    // rule the error tables check: what stands before the "." has to be a plain identifier.
    case NodeKind::MemberAccess: {
      auto* m = static_cast<const MemberAccessNode*>(n);
      return std::string(m->Object) + "." + std::string(m->Field);
    }
    case NodeKind::Ident:
      return std::string(static_cast<const IdentNode*>(n)->Name);
    case NodeKind::Literal: {
      auto* l = static_cast<const LiteralNode*>(n);
      // Numbers and booleans are expected to hold their spelling as text, just like strings, which
      // is why 8080 prints as (numeric "8080"). A value of another sort prints its kind name in
      // angle brackets, without quotes, so it cannot pass for text.
      std::string value = l->Value.isText()
                              ? "\"" + std::string(l->Value.text()) + "\""
                              : "<" + std::string(stdlib::kindName(l->Value.kind())) + ">";
      return "(" + std::string(l->Kind) + " " + value + ")";
    }
    case NodeKind::Accept:
      return "accept";
    case NodeKind::Drop:
      return "drop";
    case NodeKind::Append: {
      auto* a = static_cast<const AppendNode*>(n);
      return "(append " + std::string(a->Collection) + " " + show(a->Value) + ")";
    }
    case NodeKind::Remove: {
      auto* r = static_cast<const RemoveNode*>(n);
      return "(remove " + std::string(r->Collection) + " " + show(r->Value) + ")";
    }
    case NodeKind::New: {
      auto* m = static_cast<const NewNode*>(n);
      // The flag decides, not whether Argument is empty: new List() and new List("") are different
      // trees, printed as (new List) and (new List "").
      if (!m->HasArgument) return "(new " + std::string(m->TypeName) + ")";
      return "(new " + std::string(m->TypeName) + " \"" + std::string(m->Argument) + "\")";
    }
    case NodeKind::Assign: {
      auto* a = static_cast<const AssignNode*>(n);
      return "(set " + std::string(a->Name) + " " + show(a->Value) + ")";
    }
    // A kind without a case still yields text. The comparison then fails with the node's type in
    // the message, and a test that meets a new kind says which one it was.
    default:
      return "<unexpected " + std::string(n->NodeType()) + ">";
  }
}

// The program keeps directives, globals and listeners in three separate lists, so the print shows
// the order within a list but not how the three were mixed in the script. A listener that stands
// first in the text is still printed after the globals.
std::string show(const ProgramNode& p) {
  std::string s = "(program";
  // The directive's value is printed as it stands, with no quotes added. Quotes seen in an
  // expected text, as in (@type 'web'), are therefore part of the stored value.
  for (const DirectiveNode& d : p.Directives)
    s += " (" + std::string(d.Key) + " " + std::string(d.Value) + ")";
  for (const GlobalNode& g : p.Globals)
    s += " (global " + std::string(g.Name) + " " + show(g.Value) + ")";
  for (const ListenerNode& l : p.Listeners)
    s += " (listener " + std::string(l.Name) + showList(l.Body) + ")";
  return s + ")";
}

// A script with its tokens and parse result; the tree views the text and the
// tokens, so all three live together.
struct Parsed {
  // Declared first so that it is destroyed last: members go in reverse order, which drops the
  // tree, then the tokens, and then the text that both look into.
  std::string text;
  lexer::TokenList tokens;
  // Empty until parse() fills it. The methods below dereference it without checking, so they may
  // be called only on an object that parse() has returned.
  std::optional<ParseResult> result;

  bool ok() const { return result->ok(); }
  // Needs ok() to be true first, since a failed parse has no tree to refer to. Tests that read the
  // tree directly assert ok() beforehand, and outcome() branches on it.
  const ProgramNode& program() const { return *result->value(); }
  // The printed tree, or the error's text.
  std::string outcome() const { return ok() ? show(program()) : result->error().Error(); }
};

// Builds the object on the heap and hands back the pointer, so the strings and tokens keep their
// address for as long as the tree is in use. Returning a Parsed by value could move it, and moving
// a short std::string copies its characters to a new place, which would leave the views pointing
// at the old one.
std::unique_ptr<Parsed> parse(std::string text) {
  auto p = std::make_unique<Parsed>();
  p->text = std::move(text);
  // Reads the stored copy, not the parameter, which has been moved from by now. The order matters:
  // the text has to be in its final place before tokens view it, and the tokens in theirs before
  // the parser does the same.
  p->tokens = lexer::NewLexer(p->text).Compile();
  p->result.emplace(NewParser(p->tokens).Parse());
  return p;
}

// ---------------------------------------------------------------------------
// Scripts to trees or error texts

struct ParseCase {
  const char* name;
  std::string script;
  std::string outcome;
};

// GoogleTest finds this overload by the argument's type and uses it when it prints a parameter.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Runs once for every row of every table instantiated with this fixture. Trees and errors share
// one string comparison: a tree starts with "(program" and an error with "ParseError:", so a
// script that parses when it should fail shows the unwanted tree in the failure message, and the
// other way round.
TEST_P(ParseTable, GivesTreeOrError) {
  EXPECT_EQ(parse(GetParam().script)->outcome(), GetParam().outcome) << GetParam().script;
}

// Turns the row's name into the last part of the test's name. GoogleTest accepts letters, digits
// and underscores there, and the names within one instantiation must differ.
auto caseName = [](const auto& i) { return std::string(i.param.name); };

// Declarations need no separator: in "global h ++ x global i" the expression after ++ is x alone,
// because the next word is not an operator. A directive's value keeps the quotes it was written
// with, while a string literal in an expression loses them, as the @type and global i rows show.
const ParseCase kTopLevel[] = {
    {"EmptyScript", "", "(program)"},
    {"OnlyComments", "// a\n   // b", "(program)"},
    {"DirectiveValuesKeptRaw",
     "@listen 8080\n@type 'web'\n@name \"x y\"\n@flag true\n@none nil\n@mode strict\n@ratio 1.5",
     "(program (@listen 8080) (@type 'web') (@name \"x y\") (@flag true) (@none nil) "
     "(@mode strict) (@ratio 1.5))"},
    // The decisions, for @default; no other reserved word is a value.
    {"DirectiveTakesADecision", "@default drop @default accept",
     "(program (@default drop) (@default accept))"},
    {"EachKindKeepsItsOwnOrder",
     "listener B(c) {}\nglobal y = 2\n@type t\nlistener A(c) {}\nglobal x = 1\n@listen 1",
     "(program (@type t) (@listen 1) (global y (numeric \"2\")) (global x (numeric \"1\")) "
     "(listener B) (listener A))"},
    // Any assignment operator declares a global; which one is not recorded.
    {"GlobalWithAnyAssignmentOperator", "global g += 5 global h ++ x global i -- 'a'",
     "(program (global g (numeric \"5\")) (global h x) (global i (string \"a\")))"},
    {"GlobalNewList", "global seen = new List()", "(program (global seen (new List)))"},
    {"EmptyListener", "listener Idle(conn) {}", "(program (listener Idle))"},
    {"ParameterNotRecorded", "listener L(whatever) { accept }", "(program (listener L accept))"},
};
// The first argument becomes the front of the test names, as in
// TopLevel/ParseTable.GivesTreeOrError/EmptyScript, so it has to differ between the instantiations
// of one fixture.
INSTANTIATE_TEST_SUITE_P(TopLevel, ParseTable, ::testing::ValuesIn(kTopLevel), caseName);

// Operators have no precedence; each one takes the whole tree built so far as its left side. For x
// + y * z the parser first has x, then (+ x y), then (* (+ x y) z). In the same way a == 1 and b
// == 2 ends up as a comparison of the and with 2. The Literals row also shows that a backslash
// followed by n inside a string stays two characters, while a real line feed is accepted and kept.
const ParseCase kExpressions[] = {
    {"Literals",
     "global a = '' global b = \"it's\" global c = 'a\\nb' global d = 8080 global e = 1.5 "
     "global f = true global g = false global h = 'a\nb'",
     "(program (global a (string \"\")) (global b (string \"it's\")) (global c (string \"a\\nb\")) "
     "(global d (numeric \"8080\")) (global e (numeric \"1.5\")) (global f (boolean \"true\")) "
     "(global g (boolean \"false\")) (global h (string \"a\nb\")))"},
    {"AndBindsNoTighter", "global g = a == 1 and b == 2",
     "(program (global g (== (logic and (== a (numeric \"1\")) b) (numeric \"2\"))))"},
    {"TimesBindsNoTighter", "global g = x + y * z", "(program (global g (* (+ x y) z)))"},
    {"EveryOperatorLeftToRight", "global g = a >= b <= c != d > e < f - g / h % i or j",
     "(program (global g (logic or (% (/ (- (< (> (!= (<= (>= a b) c) d) e) f) g) h) i) j)))"},
    {"MemberAccessFirst", "global g = conn.port == 22",
     "(program (global g (== conn.port (numeric \"22\"))))"},
    {"NewOnEitherSide", "global g = new List() == x global h = x == new Set()",
     "(program (global g (== (new List) x)) (global h (== x (new Set))))"},
};
INSTANTIATE_TEST_SUITE_P(Expressions, ParseTable, ::testing::ValuesIn(kExpressions), caseName);

// Statements have no separator either, so each ends where its text can no longer go on. After an
// identifier the next token decides: "=" makes an assignment, append and remove make their own
// statements, and anything else leaves an expression statement, so "a b" is two of them. An "else
// if" chain shares one end, but an if that comes later in an else block needs its own, which is
// why IfLaterInElseBlock closes twice.
const ParseCase kStatements[] = {
    {"EveryStatementKind",
     "listener L(conn) {\n accept\n drop\n seen append conn.ip\n seen remove 'x'\n"
     " seen = new List()\n x\n x == 1\n 'lit'\n new Set()\n}",
     "(program (listener L accept drop (append seen conn.ip) (remove seen (string \"x\")) "
     "(set seen (new List)) x (== x (numeric \"1\")) (string \"lit\") (new Set)))"},
    {"AppendTakesAnExpression", "listener L(c) { seen append a + b }",
     "(program (listener L (append seen (+ a b))))"},
    {"IdentBeforeClosingBrace", "listener L(c) { x }", "(program (listener L x))"},
    {"IdentsBackToBack", "listener L(c) { a b }", "(program (listener L a b))"},
    {"WordsStartingWithKeywords", "listener L(c) { iffy = 1 android append format }",
     "(program (listener L (set iffy (numeric \"1\")) (append android format)))"},
    {"IfWithoutElse", "listener L(c) { if a then accept end }",
     "(program (listener L (if a (then accept) (else))))"},
    {"IfWithEmptyThen", "listener L(c) { if a then else drop end }",
     "(program (listener L (if a (then) (else drop))))"},
    {"NestedIfTakesFirstEnd", "listener L(c) { if a then if b then drop end accept end }",
     "(program (listener L (if a (then (if b (then drop) (else)) accept) (else))))"},
    {"ElseIfThenElse", "listener L(c) { if a then accept else if b then drop else accept end }",
     "(program (listener L (if a (then accept) (else (if b (then drop) (else accept))))))"},
    // Only an "if" right after "else" makes a chain; later in the block it is a statement.
    {"IfLaterInElseBlock", "listener L(c) { if a then accept else drop if b then accept end end }",
     "(program (listener L (if a (then accept) (else drop (if b (then accept) (else))))))"},
    {"StatementsAfterIf", "listener L(c) { if a then drop end accept }",
     "(program (listener L (if a (then drop) (else)) accept))"},
};
INSTANTIATE_TEST_SUITE_P(Statements, ParseTable, ::testing::ValuesIn(kStatements), caseName);

// "in" is an operator after a complete operand when a primary follows it, and
// an ordinary name everywhere else: where it, or the word after it, begins a
// statement of its own, a script parses as it always did.
const ParseCase kMembership[] = {
    {"InIfCondition", "listener L(c) { if conn.ip in '10.0.0.0/8' then drop end }",
     "(program (listener L (if (in conn.ip (string \"10.0.0.0/8\")) (then drop) (else))))"},
    {"InANameOrNumberOrNew", "global g = p in ports global h = 22 in 22 global i = x in new Set()",
     "(program (global g (in p ports)) (global h (in (numeric \"22\") (numeric \"22\"))) "
     "(global i (in x (new Set))))"},
    {"InGroupsLeftToRight", "global g = a in b == true and c in d",
     "(program (global g (in (logic and (== (in a b) (boolean \"true\")) c) d)))"},
    {"InAsAName", "listener L(c) { in = 1 x = in in in }",
     "(program (listener L (set in (numeric \"1\")) (set x (in in in))))"},
    {"InBeforeAnAssignment", "listener L(c) { x = 1 in = 2 }",
     "(program (listener L (set x (numeric \"1\")) (set in (numeric \"2\"))))"},
    {"InBeforeAStatementOfAName", "listener L(c) { x = a in b = 5 y = a in b append c }",
     "(program (listener L (set x a) in (set b (numeric \"5\")) (set y a) in (append b c)))"},
    {"InAppendedTo", "listener L(c) { x = a in append b }",
     "(program (listener L (set x a) (append in b)))"},
    {"NewWithAText", "global blocked = new AddressSet('blocked.txt') global e = new List(\"\")",
     "(program (global blocked (new AddressSet \"blocked.txt\")) (global e (new List \"\")))"},
    {"InBeforeAKeyword", "listener L(c) { x = a in accept }",
     "(program (listener L (set x a) in accept))"},
};
INSTANTIATE_TEST_SUITE_P(Membership, ParseTable, ::testing::ValuesIn(kMembership), caseName);

// Lines and columns count from 1, and the square brackets list the token's types, empty for an
// invalid token. For a string the token's text includes its own quotes, hence ''web''. In
// NonAsciiByte the lexer takes the single byte C3 as a character, and the message writes that
// character in UTF-8 as the two bytes C3 83. StrayEnd shows the counting: the closing brace is at
// column 24 and "end" at 26.
const ParseCase kTopLevelErrors[] = {
    {"KeywordAtTopLevel", "accept",
     "ParseError: unexpected token 'accept' [KEYWORD] at line 1, col 1"},
    {"IdentAtTopLevel", "\n  foo",
     "ParseError: unexpected token 'foo' [IDENT EXPR] at line 2, col 3"},
    {"InvalidToken", "!", "ParseError: unexpected token '!' [] at line 1, col 1"},
    {"NonAsciiByte", "\xC3\xA9", "ParseError: unexpected token '\xC3\x83' [] at line 1, col 1"},
    {"StringAtTopLevel", "'web'",
     "ParseError: unexpected token ''web'' [STRING VALUE PRIMITIVE EXPR] at line 1, col 1"},
    {"GlobalIsCaseSensitive", "Global x = 1",
     "ParseError: unexpected token 'Global' [IDENT EXPR] at line 1, col 1"},
    {"Modifier", "public", "ParseError: unexpected token 'public' [MODIFIER] at line 1, col 1"},
    {"StrayBrace", "listener L(c) {}\n}",
     "ParseError: unexpected token '}' [P_BRACKET_CLOSE] at line 2, col 1"},
    {"StrayEnd", "listener L(c) { accept } end",
     "ParseError: unexpected token 'end' [KEYWORD] at line 1, col 26"},
    {"DirectiveTakesOneValue", "@listen 8080 8081",
     "ParseError: unexpected token '8081' [NUMERIC VALUE PRIMITIVE EXPR] at line 1, col 14"},
    // The error names the directive, not the token after it.
    {"DirectiveAtEnd", "@listen",
     "ParseError: expected value or identifier after directive at line 1, col 1"},
    {"DirectiveBeforeKeyword", "\n  @listen listener L(c) {}",
     "ParseError: expected value or identifier after directive at line 2, col 3"},
    {"DirectiveBeforeDirective", "@a @b x",
     "ParseError: expected value or identifier after directive at line 1, col 1"},
    {"DirectiveBeforeMinus", "@listen -1",
     "ParseError: expected value or identifier after directive at line 1, col 1"},
    {"DirectiveBeforeOtherKeyword", "@default if",
     "ParseError: expected value or identifier after directive at line 1, col 1"},
};
INSTANTIATE_TEST_SUITE_P(TopLevelErrors, ParseTable, ::testing::ValuesIn(kTopLevelErrors),
                         caseName);

const ParseCase kDeclarationErrors[] = {
    {"GlobalAtEnd", "global", "ParseError: expected type IDENT, got '' at line 0, col 0"},
    {"GlobalNumberName", "global 1 = 2",
     "ParseError: expected type IDENT, got '1' at line 1, col 8"},
    {"GlobalKeywordName", "global listener = 2",
     "ParseError: expected type IDENT, got 'listener' at line 1, col 8"},
    {"GlobalWithoutAssignment", "global x",
     "ParseError: expected type ASSIGNMENT, got '' at line 0, col 0"},
    {"GlobalWithComparison", "global x == 1",
     "ParseError: expected type ASSIGNMENT, got '==' at line 1, col 10"},
    {"GlobalWithoutValue",
     "global x =", "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"ListenerAtEnd", "listener", "ParseError: expected type IDENT, got '' at line 0, col 0"},
    {"ListenerNumberName", "listener 1",
     "ParseError: expected type IDENT, got '1' at line 1, col 10"},
    {"ListenerWithoutParens", "listener L",
     "ParseError: expected type C_BRACKET_OPEN, got '' at line 0, col 0"},
    {"ListenerBraceForParen", "listener L {",
     "ParseError: expected type C_BRACKET_OPEN, got '{' at line 1, col 12"},
    {"ListenerWithoutParameter", "listener L()",
     "ParseError: expected type IDENT, got ')' at line 1, col 12"},
    {"ListenerParameterUnclosed", "listener L(conn",
     "ParseError: expected type C_BRACKET_CLOSE, got '' at line 0, col 0"},
    {"ListenerTwoParameters", "listener L(a, b)",
     "ParseError: expected type C_BRACKET_CLOSE, got ',' at line 1, col 13"},
    {"ListenerWithoutBody", "listener L(conn)",
     "ParseError: expected type P_BRACKET_OPEN, got '' at line 0, col 0"},
    {"ListenerBodyWithoutBrace", "listener L(conn) accept",
     "ParseError: expected type P_BRACKET_OPEN, got 'accept' at line 1, col 18"},
    {"ListenerUnclosed", "listener L(conn) {",
     "ParseError: expected type P_BRACKET_CLOSE, got '' at line 0, col 0"},
    {"ListenerMissingClosingBrace", "listener L(conn) {\n  accept\n",
     "ParseError: expected type P_BRACKET_CLOSE, got '' at line 0, col 0"},
    {"EndOutsideIf", "listener L(conn) {\n  end\n}",
     "ParseError: expected type P_BRACKET_CLOSE, got 'end' at line 2, col 3"},
    {"ElseOutsideIf", "listener L(conn) { else }",
     "ParseError: expected type P_BRACKET_CLOSE, got 'else' at line 1, col 20"},
    {"ElseAfterEnd", "listener L(c) { if a then accept end else drop }",
     "ParseError: expected type P_BRACKET_CLOSE, got 'else' at line 1, col 38"},
    {"SecondElse", "listener L(c) { if a then accept else else }",
     "ParseError: expected type P_BRACKET_CLOSE, got 'else' at line 1, col 39"},
    // Once an else-if has taken its "end", the chain cannot take an "else" any more.
    {"ElseAfterClosedElseIf",
     "listener L(c) { if a then accept else if b then drop end else accept end }",
     "ParseError: expected type P_BRACKET_CLOSE, got 'else' at line 1, col 58"},
    // A chain takes at most one "end" per "if".
    {"MoreEndsThanIfs", "listener L(c) { if a then accept else if b then drop end end end }",
     "ParseError: expected type P_BRACKET_CLOSE, got 'end' at line 1, col 62"},
};
INSTANTIATE_TEST_SUITE_P(DeclarationErrors, ParseTable, ::testing::ValuesIn(kDeclarationErrors),
                         caseName);

// A token that fits no statement form is tried as the start of an expression, so these rows mostly
// fail there. "x += 1" is read as the statement x followed by a new one that begins with +=, which
// puts the error at column 19. IfThenAtEnd complains about the listener's brace and not about end,
// since an if may go without its end when the listener closes.
const ParseCase kStatementErrors[] = {
    {"IfWithoutThen", "listener L(c) { if a accept }",
     "ParseError: expected value 'then', got 'accept' at line 1, col 22"},
    {"IfConditionThenBrace", "listener L(c) { if a }",
     "ParseError: expected value 'then', got '}' at line 1, col 22"},
    {"IfConditionAtEnd", "listener L(c) { if a",
     "ParseError: expected value 'then', got '' at line 0, col 0"},
    {"IfAtEnd", "listener L(c) { if",
     "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"IfThenAtEnd", "listener L(c) { if a then",
     "ParseError: expected type P_BRACKET_CLOSE, got '' at line 0, col 0"},
    // "If" is an identifier; the statement fails only when "then" starts one.
    {"CapitalIf", "listener L(c) { If a then accept }",
     "ParseError: unexpected token in expression: then at line 1, col 22"},
    {"CompoundAssignment", "listener L(c) { x += 1 }",
     "ParseError: unexpected token in expression: += at line 1, col 19"},
    {"AppendAtEnd", "listener L(c) { seen append",
     "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"RemoveKeyword", "listener L(c) { seen remove drop }",
     "ParseError: unexpected token in expression: drop at line 1, col 29"},
    {"AssignNothing", "listener L(c) { x = }",
     "ParseError: unexpected token in expression: } at line 1, col 21"},
    {"ChainedAssignment", "listener L(c) { x = y = z }",
     "ParseError: unexpected token in expression: = at line 1, col 23"},
    {"AppendToMember", "listener L(c) { conn.ip append x }",
     "ParseError: unexpected token in expression: append at line 1, col 25"},
    {"NullWord", "listener L(c) { accept drop null }",
     "ParseError: unexpected token in expression: null at line 1, col 29"},
    {"ClosingParenInBody", "listener L(c) {)",
     "ParseError: unexpected token in expression: ) at line 1, col 16"},
};
INSTANTIATE_TEST_SUITE_P(StatementErrors, ParseTable, ::testing::ValuesIn(kStatementErrors),
                         caseName);

// The wording tells where the parser was. "unexpected token in expression" means an operand was
// due, "expected type" means a fixed part of new or of a member access was due, and the member
// message means the object was wrong. An unterminated string does not swallow the rest of the text
// as one token: the opening quote is reported by itself, at its own column.
const ParseCase kExpressionErrors[] = {
    {"Nil", "global x = nil", "ParseError: unexpected token in expression: nil at line 1, col 12"},
    {"NegativeNumber", "global x = -1",
     "ParseError: unexpected token in expression: - at line 1, col 12"},
    {"UnterminatedString", "global x = 'abc",
     "ParseError: unexpected token in expression: ' at line 1, col 12"},
    {"InvalidRightSide", "global x = a == !",
     "ParseError: unexpected token in expression: ! at line 1, col 17"},
    {"OperatorAtEnd", "global x = a +",
     "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"TwoOperators", "global x = a + + b",
     "ParseError: unexpected token in expression: + at line 1, col 16"},
    {"AndAtEnd", "global x = a and",
     "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"NewAtEnd", "global x = new", "ParseError: expected type IDENT, got '' at line 0, col 0"},
    {"NewWithoutParens", "global x = new List",
     "ParseError: expected type C_BRACKET_OPEN, got '' at line 0, col 0"},
    {"NewUnclosed", "global x = new List(",
     "ParseError: expected type C_BRACKET_CLOSE, got '' at line 0, col 0"},
    {"NewSquareBrackets", "global x = new List[]",
     "ParseError: expected type C_BRACKET_OPEN, got '[' at line 1, col 20"},
    {"NewStringType", "global x = new 'L'()",
     "ParseError: expected type IDENT, got ''L'' at line 1, col 16"},
    {"NewWithArgument", "global x = new List(a)",
     "ParseError: expected type C_BRACKET_CLOSE, got 'a' at line 1, col 21"},
    {"NewWithTwoTexts", "global x = new AddressSet('a' 'b')",
     "ParseError: expected type C_BRACKET_CLOSE, got ''b'' at line 1, col 31"},
    // Member access needs a plain identifier before the "."; the error is at the ".".
    {"MemberChain", "global x = conn.ip.x",
     "ParseError: invalid object for member access at line 1, col 19"},
    {"MemberOfLiteral", "global x = 'a'.b",
     "ParseError: invalid object for member access at line 1, col 15"},
    {"MemberOfNew", "global x = new List().size",
     "ParseError: invalid object for member access at line 1, col 22"},
    {"MemberOfABracket", "global x = (conn).ip",
     "ParseError: invalid object for member access at line 1, col 18"},
    {"MemberChainAfterAnOperator", "global x = a == conn.ip.x",
     "ParseError: invalid object for member access at line 1, col 24"},
    {"MemberOfLiteralAfterNot", "global x = not 'a'.b",
     "ParseError: invalid object for member access at line 1, col 19"},
    {"BadFieldOfABracket", "global x = (conn).1",
     "ParseError: expected type IDENT, got '1' at line 1, col 19"},
    // The field is checked before the object.
    {"DotThenNumber", "global x = conn.1",
     "ParseError: expected type IDENT, got '1' at line 1, col 17"},
    {"DotAtEnd", "global x = conn.", "ParseError: expected type IDENT, got '' at line 0, col 0"},
    {"DotThenString", "global x = conn.'ip'",
     "ParseError: expected type IDENT, got ''ip'' at line 1, col 17"},
    {"BadFieldOfBadObject", "global x = 22 == conn.1",
     "ParseError: expected type IDENT, got '1' at line 1, col 23"},
};
INSTANTIATE_TEST_SUITE_P(ExpressionErrors, ParseTable, ::testing::ValuesIn(kExpressionErrors),
                         caseName);

// Brackets group, `not` negates the one operand after it, and a member may
// stand wherever an operand does: each was a parse error before, and the
// operators still group left to right around them.
const ParseCase kGrouping[] = {
    {"BracketsGroup", "global x = (a in b) or (c in d)",
     "(program (global x (logic or [(in a b)] [(in c d)])))"},
    {"BracketsOnTheRight", "global x = a == (b)", "(program (global x (== a [b])))"},
    {"BracketsInBrackets", "global x = ((a)) and (b == (c + d))",
     "(program (global x (logic and [[a]] [(== b [(+ c d)])])))"},
    {"BracketsFirstThenLeftToRight", "global x = (a == 1) and b == 2",
     "(program (global x (== (logic and [(== a (numeric \"1\"))] b) (numeric \"2\"))))"},
    {"NotOfABracket", "global x = not (conn.ip in office)",
     "(program (global x (not [(in conn.ip office)])))"},
    {"NotTakesOneOperand", "global x = not conn.ip in office",
     "(program (global x (in (not conn.ip) office)))"},
    {"NotOnTheRight", "global x = a and not b == c",
     "(program (global x (== (logic and a (not b)) c)))"},
    {"NotNot", "global x = not not a", "(program (global x (not (not a))))"},
    {"Parenthesis", "global x = (1)", "(program (global x [(numeric \"1\")]))"},
    {"Not", "global x = not y", "(program (global x (not y)))"},
    {"NotInsideBrackets", "global x = (not a or b) and c",
     "(program (global x (logic and [(logic or (not a) b)] c)))"},
    {"MemberAfterComparison", "global x = 22 == conn.port",
     "(program (global x (== (numeric \"22\") conn.port)))"},
    {"MemberAfterOr", "global x = conn.ip in a or conn.ip in b",
     "(program (global x (in (logic or (in conn.ip a) conn.ip) b)))"},
    {"MemberOnLaterLine", "global x =\n  a +\n  b.c", "(program (global x (+ a b.c)))"},
    {"MemberInCondition", "listener L(c) {\n\tif 1 == conn.port then drop end\n}",
     "(program (listener L (if (== (numeric \"1\") conn.port) (then drop) (else))))"},
    // `in` before a "(" or a `not` is the operator: neither began anything
    // that parsed before.
    {"InBeforeABracket", "global x = a in (b)", "(program (global x (in a [b])))"},
    {"InBeforeNot", "listener L(c) { x = a in not b }",
     "(program (listener L (set x (in a (not b)))))"},
    {"StatementsOfTheirOwn", "listener L(c) { (a) not b if not (a) then drop end }",
     "(program (listener L [a] (not b) (if (not [a]) (then drop) (else))))"},
    {"BracketsOverLines", "listener L(c) {\n if (a\n  or b)\n then drop end }",
     "(program (listener L (if [(logic or a b)] (then drop) (else))))"},
};
INSTANTIATE_TEST_SUITE_P(Grouping, ParseTable, ::testing::ValuesIn(kGrouping), caseName);

// A missing bracket and a surplus one fail in different places. The first is noticed inside the
// expression, at the token found instead of ")". In "global x = (a))" the expression is already
// complete at column 14, so the second ")" is met as a top-level token at column 15. "a not b"
// fails the same way here, whereas in a listener body "(a) not b" is two statements.
const ParseCase kGroupingErrors[] = {
    {"Unclosed", "global x = (a == b",
     "ParseError: expected type C_BRACKET_CLOSE, got '' at line 0, col 0"},
    {"UnclosedBeforeThen", "listener L(c) { if (a then drop end }",
     "ParseError: expected type C_BRACKET_CLOSE, got 'then' at line 1, col 23"},
    {"OneCloseTooMany", "global x = (a))",
     "ParseError: unexpected token ')' [C_BRACKET_CLOSE] at line 1, col 15"},
    {"Empty", "global x = ()", "ParseError: unexpected token in expression: ) at line 1, col 13"},
    {"NotAtEnd", "global x = not", "ParseError: unexpected token in expression:  at line 0, col 0"},
    {"NotBeforeAnOperator", "global x = not == a",
     "ParseError: unexpected token in expression: == at line 1, col 16"},
    // `not` starts an operand, never follows one.
    {"NotBetweenOperands", "global x = a not b",
     "ParseError: unexpected token 'not' [KEYWORD] at line 1, col 14"},
    {"NotAsAName", "global not = 1", "ParseError: expected type IDENT, got 'not' at line 1, col 8"},
    {"NotAsAParameter", "listener L(not) { }",
     "ParseError: expected type IDENT, got 'not' at line 1, col 12"},
    {"NotAsAField", "global x = conn.not",
     "ParseError: expected type IDENT, got 'not' at line 1, col 17"},
};
INSTANTIATE_TEST_SUITE_P(GroupingErrors, ParseTable, ::testing::ValuesIn(kGroupingErrors),
                         caseName);

// ---------------------------------------------------------------------------
// Different spellings of one program

struct SameTreeCase {
  // One row lists several scripts that must all give the single tree, so differences in quotes,
  // layout and optional ends are shown to leave no trace in the result.
  const char* name;
  std::vector<std::string> scripts;
  std::string tree;
};

void PrintTo(const SameTreeCase& c, std::ostream* os) { *os << c.name; }

class SameTree : public ::testing::TestWithParam<SameTreeCase> {};

// Uses EXPECT, not ASSERT, so one wrong spelling does not hide the ones after it. The script is
// added to the message because the test's name identifies the row but not the spelling.
TEST_P(SameTree, EverySpellingGivesTheTree) {
  for (const std::string& script : GetParam().scripts)
    EXPECT_EQ(parse(script)->outcome(), GetParam().tree) << script;
}

// The end words are optional before the listener's closing brace, which closes whatever ifs are
// still open. The chain of three ifs is therefore written with one, two, three and no ends, and
// gives one tree. Elsewhere an end belongs to the innermost open if, and so does an else: in "if a
// then if b then drop else accept" the else goes to b.
INSTANTIATE_TEST_SUITE_P(
    Spellings, SameTree,
    ::testing::Values(
        SameTreeCase{
            "ElseIfChainEnds",
            {"listener L(c) { if a then accept else if b then drop else if d then accept end }",
             "listener L(c) { if a then accept else if b then drop else if d then accept end end }",
             "listener L(c) { if a then accept else if b then drop else if d then accept end end "
             "end }",
             "listener L(c) { if a then accept else if b then drop else if d then accept }"},
            "(program (listener L (if a (then accept) (else (if b (then drop) (else (if d "
            "(then accept) (else))))))))"},
        SameTreeCase{"GateOneLiner",
                     {"listener Gate(conn) { if conn.port == 22 then drop else accept end }",
                      "listener Gate(conn) { if conn.port == 22 then drop else accept }"},
                     "(program (listener Gate (if (== conn.port (numeric \"22\")) (then drop) "
                     "(else accept))))"},
        SameTreeCase{
            "ElseGoesToInnermostIf",
            {"listener L(c) { if a then if b then drop else accept end end }",
             "listener L(c) { if a then if b then drop else accept end }",
             "listener L(c) { if a then if b then drop else accept }"},
            "(program (listener L (if a (then (if b (then drop) (else accept))) (else))))"},
        SameTreeCase{
            "IfNestedInsideChain",
            {"listener L(c) { if a then accept else if b then if d then drop end end end }",
             "listener L(c) { if a then accept else if b then if d then drop end end }",
             "listener L(c) { if a then accept else if b then if d then drop end }"},
            "(program (listener L (if a (then accept) (else (if b (then (if d (then drop) "
            "(else))) (else))))))"},
        SameTreeCase{"QuoteStyles",
                     {"global g = 'it is'", "global g = \"it is\""},
                     "(program (global g (string \"it is\")))"},
        SameTreeCase{
            "Layout",
            {"listener L(c){if a then accept end}",
             "// gate\nlistener L ( c )\n{\n\tif a // why\n\tthen\r\n\t\taccept\n\tend\n}\n"},
            "(program (listener L (if a (then accept) (else))))"}),
    [](const auto& i) { return std::string(i.param.name); });

// Pins the digits as plain decimal, with no grouping, so column 123456 is not printed as 123,456.
// The position 0, 0 is written out like others, and the tables rely on that for errors at the end
// of the text.
TEST(ParseErrorText, WritesPlainDecimalPosition) {
  EXPECT_EQ((ParseError{"oops", 4, 9}.Error()), "ParseError: oops at line 4, col 9");
  EXPECT_EQ((ParseError{"end", 0, 0}.Error()), "ParseError: end at line 0, col 0");
  EXPECT_EQ((ParseError{"far", 10002, 123456}.Error()),
            "ParseError: far at line 10002, col 123456");
}

// The message holds neither the "ParseError:" prefix nor the position; Error() adds both. On the
// second line two spaces, "if", a space, "a" and another space come before accept, which puts it
// at column 8.
TEST(ParserErrorFields, PositionIsInTheFields) {
  auto p = parse("listener L(c) {\n  if a accept\n}");
  ASSERT_FALSE(p->ok());
  EXPECT_EQ(p->result->error().Message, "expected value 'then', got 'accept'");
  EXPECT_EQ(p->result->error().Line, 2);
  EXPECT_EQ(p->result->error().Column, 8);
}

// ---------------------------------------------------------------------------
// Nesting depth

// A listener whose body opens `nested` if-statements one inside the other and,
// inside the innermost, an else-if chain of `chain` ifs; one "if" per line, so
// the k-th "if" of the script is on line k + 1 (at column 1 when nested, at
// column 6 after "else ").
std::string nestingScript(int nested, int chain) {
  // With nested 1 and chain 2 the lines are: the listener header, "if a then", "if b then drop",
  // "else if b then drop", "end", "end" and the brace. The expected error positions in kDepths
  // depend on this layout, so a line added here would shift them.
  std::string s = "listener L(conn) {\n";
  for (int i = 0; i < nested; ++i) s += "if a then\n";
  // The first link of the chain opens a statement and has no else in front, so its if is at column
  // 1; the later links have theirs at column 6.
  for (int i = 0; i < chain; ++i) s += i == 0 ? "if b then drop\n" : "else if b then drop\n";
  // A single end closes the whole chain however long it is, whereas the loop below writes one for
  // each nested if.
  if (chain > 0) s += "end\n";
  for (int i = 0; i < nested; ++i) s += "end\n";
  return s + "}\n";
}

// How many if-statements are nested at the start of `body`, walked without recursion.
int ifDepth(NodeList body) {
  // Follows one path: the first statement of the body, then from each if one step further in.
  // Other statements beside that path are not looked at. An empty body, or one that starts with
  // something other than an if, has depth 0.
  int depth = 0;
  const Node* n = body.empty() ? nullptr : body[0];
  while (n != nullptr && n->kind == NodeKind::If) {
    ++depth;
    auto* i = static_cast<const IfNode*>(n);
    // A then block that starts with an if is followed first, and its else is then ignored.
    // Otherwise an else holding exactly one node is followed, which is how a chain is stored. That
    // node need not be an if: the loop condition ends the walk there without counting it. For
    // nested 1 and chain 2 the count goes 1 for the outer if, then 2 and 3 along the chain.
    if (!i->Consequence.empty() && i->Consequence[0]->kind == NodeKind::If)
      n = i->Consequence[0];
    else if (i->Alternative.size() == 1)
      n = i->Alternative[0];
    else
      n = nullptr;
  }
  return depth;
}

// The two counts go straight to nestingScript(), and their sum is the depth that ifDepth() should
// find when the script parses.
struct NestingCase {
  const char* name;
  int nested;
  int chain;
  std::string error;  // empty: parses
};

void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

class Nesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(Nesting, BoundIsTenThousandIfs) {
  const NestingCase& c = GetParam();
  auto p = parse(nestingScript(c.nested, c.chain));
  // An empty error text selects the success branch. The assertions there have to stop the test,
  // because program() must not be read after a failed parse; the error streamed behind ASSERT_TRUE
  // is evaluated only when the assertion fails.
  if (c.error.empty()) {
    ASSERT_TRUE(p->ok()) << p->result->error().Error();
    ASSERT_EQ(p->program().Listeners.size(), 1u);
    EXPECT_EQ(ifDepth(p->program().Listeners[0].Body), c.nested + c.chain);
  } else {
    ASSERT_FALSE(p->ok());
    EXPECT_EQ(p->result->error().Error(), c.error);
  }
}

const NestingCase kDepths[] = {
    {"Nested10000", 10000, 0, ""},
    {"Nested10001", 10001, 0, "ParseError: nesting too deep at line 10002, col 1"},
    {"Nested100000", 100000, 0, "ParseError: nesting too deep at line 10002, col 1"},
    {"ElseIfChain10000", 0, 10000, ""},
    {"ElseIfChain10001", 0, 10001, "ParseError: nesting too deep at line 10002, col 6"},
    {"Mixed10000", 5000, 5000, ""},
    {"Mixed10001", 5000, 5001, "ParseError: nesting too deep at line 10002, col 6"},
    {"ChainStartsTooDeep", 10000, 1, "ParseError: nesting too deep at line 10002, col 1"},
};
INSTANTIATE_TEST_SUITE_P(Depths, Nesting, ::testing::ValuesIn(kDepths),
                         [](const auto& i) { return std::string(i.param.name); });

// Depth is the number of open if-statements, not the number met so far.
TEST(NestingSiblings, ClosedIfsDoNotCountAgainstTheBound) {
  // The body holds 20,000 ifs, twice the bound, but no more than one is open at a time.
  std::string s = "listener Flat(conn) {\n";
  for (int i = 0; i < 20000; ++i) s += "if a then accept end\n";
  // Two further listeners each use the full depth. They parse only if the count is back at zero
  // after the flat listener and again after the first deep one. Both are named L, which the parser
  // accepts: repeated names are no error at this stage.
  s += "}\n" + nestingScript(10000, 0) + nestingScript(5000, 5000);
  auto p = parse(std::move(s));
  ASSERT_TRUE(p->ok()) << p->result->error().Error();
  ASSERT_EQ(p->program().Listeners.size(), 3u);
  EXPECT_EQ(p->program().Listeners[0].Body.size(), 20000u);
  EXPECT_EQ(ifDepth(p->program().Listeners[1].Body), 10000);
  EXPECT_EQ(ifDepth(p->program().Listeners[2].Body), 10000);
}

TEST(NestingUnwind, ChainClosedByOneEndPerIfReturnsToTheBody) {
  std::string s = "listener L(conn) {\n";
  for (int i = 0; i < 10000; ++i) s += i == 0 ? "if b then drop\n" : "else if b then drop\n";
  // Each end steps out by one if, and 10,000 is the most this chain can take. One more would be
  // met in the listener's body and fail there.
  for (int i = 0; i < 10000; ++i) s += "end\n";
  s += "accept\n}\n";
  auto p = parse(std::move(s));
  ASSERT_TRUE(p->ok()) << p->result->error().Error();
  const NodeList body = p->program().Listeners[0].Body;
  // The accept after the last end has to become the second statement of the body. If a level were
  // left open, it would land inside one of the ifs instead, and the body would have one statement.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(ifDepth(body), 10000);
  EXPECT_EQ(body[1]->kind, NodeKind::Accept);
}

TEST(NestingUnwind, ErrorDeepInsideIsReportedUnchanged) {
  std::string s = "listener L(conn) {\n";
  for (int i = 0; i < 9000; ++i) s += "if a then\n";
  s += "accept )\n";
  auto p = parse(std::move(s));
  ASSERT_FALSE(p->ok());
  // The 9000 open ifs and the listener are left unclosed too, yet the text names the bracket: on
  // the way out no outer level replaces the error with one of its own.
  EXPECT_EQ(p->result->error().Error(),
            "ParseError: unexpected token in expression: ) at line 9002, col 8");
}

std::string sourceOutcome(const std::string& text);

// Brackets and `not`s, each an open level until its operand is whole, nest
// 10,000 deep within one expression; the one that would go deeper fails
// there, and closing levels lets as many open again.
// How many groups and nots stand one inside the other at `n`, and what is
// inside them, counted without recursion: the trees here are as deep as the
// parser allows, past what a recursive print's stack takes in a sanitizer
// build.
std::string nesting(const Node* n) {
  // Groups and nots are counted separately and their order is not kept, so not (a) and (not a)
  // both give "1 groups, 1 nots around a". The pointer must not be null. What remains at the end
  // is printed with show(), so it should be shallow.
  std::size_t groups = 0, nots = 0;
  for (;;) {
    if (n->kind == NodeKind::Group) {
      ++groups;
      n = static_cast<const GroupNode*>(n)->Inner;
    } else if (n->kind == NodeKind::Not) {
      ++nots;
      n = static_cast<const NotNode*>(n)->Operand;
    } else {
      break;
    }
  }
  return std::to_string(groups) + " groups, " + std::to_string(nots) + " nots around " + show(n);
}

TEST(NestingGroups, BoundIsTenThousandBracketsAndNots) {
  // Taken from the parser's constant, so the scripts and expected columns below follow if the
  // bound changes.
  const std::size_t limit = kMaxExprNesting;
  // "global x = " is 11 characters long, so the first bracket is at column 12 and bracket number k
  // at column 11 + k. With limit + 1 of them the last opens at column 12 + limit, and that is
  // where the error points.
  auto brackets = [](std::size_t n) {
    return "global x = " + std::string(n, '(') + "a" + std::string(n, ')');
  };
  // Each "not " takes four columns, so number k starts at 12 + 4 * (k - 1), and the one past the
  // limit at 12 + 4 * limit.
  auto nots = [](std::size_t n) {
    std::string s = "global x = ";
    for (std::size_t i = 0; i < n; ++i) s += "not ";
    return s + "a";
  };
  const std::string at = " at line 1, col ";
  const std::string deepest = std::to_string(limit);
  // Runs the whole set through both ways in: the token list made first, and the parser reading
  // straight from the text.
  for (const bool fromSource : {false, true}) {
    SCOPED_TRACE(fromSource ? "ParseSource" : "list");
    // The global's value as nesting() tells it (of the right operand, when
    // the value is an and/or), or the error's text.
    auto outcome = [&](const std::string& s) -> std::string {
      auto tell = [](const ProgramNode& p) {
        const Node* v = p.Globals.at(0).Value;
        // An and/or at the top is the sibling case, where the left side holds the earlier groups.
        // The right operand is the last one parsed, so it shows that a full-depth group still fits
        // after the others have closed.
        if (v->kind != NodeKind::LogicalExpr) return nesting(v);
        const auto* l = static_cast<const LogicalExprNode*>(v);
        return std::string(l->Op) + " ... " + nesting(l->Right);
      };
      if (fromSource) {
        // The result lives only inside this block, which is enough because tell() returns a string
        // that no longer refers to the tree.
        const ParseResult r = ParseSource(s);
        return r.ok() ? tell(*r.value()) : r.error().Error();
      }
      const auto parsed = parse(s);
      return parsed->ok() ? tell(parsed->program()) : parsed->result->error().Error();
    };
    EXPECT_EQ(outcome(brackets(limit)), deepest + " groups, 0 nots around a");
    EXPECT_EQ(outcome(brackets(limit + 1)),
              "ParseError: nesting too deep" + at + std::to_string(12 + limit));
    EXPECT_EQ(outcome(nots(limit)), "0 groups, " + deepest + " nots around a");
    EXPECT_EQ(outcome(nots(limit + 1)),
              "ParseError: nesting too deep" + at + std::to_string(12 + 4 * limit));
    // Siblings do not add up: each group closes before the next opens.
    std::string siblings = "global x = " + brackets(limit).substr(11);
    // The not uses up one level, so it is followed by limit - 1 brackets and each sibling again
    // reaches the bound exactly. The substr(11) cuts off "global x = " and leaves just the
    // brackets. Were closed levels still counted, the second sibling would already fail.
    for (int i = 0; i < 3; ++i) siblings += " and not " + brackets(limit - 1).substr(11);
    EXPECT_EQ(outcome(siblings),
              "and ... " + std::to_string(limit - 1) + " groups, 1 nots around a");
  }
}

// ---------------------------------------------------------------------------
// A very long expression

TEST(LongExpression, MillionOperandsParseLeftToRight) {
  constexpr int kOperands = 1000000;
  std::string s = "global g = a";
  // Each further operand adds the four characters of " + a", so the string is built without
  // growing step by step.
  s.reserve(s.size() + 4 * kOperands);
  for (int i = 1; i < kOperands; ++i) s += " + a";
  auto p = parse(std::move(s));
  ASSERT_TRUE(p->ok()) << p->result->error().Error();
  ASSERT_EQ(p->program().Globals.size(), 1u);

  // Walk down the chain of left operands without recursion.
  const Node* n = p->program().Globals[0].Value;
  // The tree leans left: the last + is at the top and the first operand at the bottom, a million
  // levels down. That is far too deep for show(), so the loop goes from left child to left child.
  int operators = 0;
  bool shapeOk = true;
  while (n->kind == NodeKind::BinaryExpr) {
    auto* b = static_cast<const BinaryExprNode*>(n);
    // Collects the checks in one flag, so a broken shape gives a single failure instead of up to a
    // million. The kind is tested before the cast on the next line, and && keeps that order.
    shapeOk = shapeOk && b->Op == "+" && b->Right->kind == NodeKind::Ident &&
              static_cast<const IdentNode*>(b->Right)->Name == "a";
    ++operators;
    n = b->Left;
  }
  EXPECT_TRUE(shapeOk);
  // A chain of n operands has n - 1 operators. The loop stops at the first node that is not a
  // BinaryExprNode, so a wrong node partway down gives a count that is too small.
  EXPECT_EQ(operators, kOperands - 1);
  ASSERT_EQ(n->kind, NodeKind::Ident);
  EXPECT_EQ(static_cast<const IdentNode*>(n)->Name, "a");
}

// ---------------------------------------------------------------------------
// ParseSource: the same trees and errors as parsing the list from Compile

// The printed tree or the error's text; the tree goes before the text does.
std::string sourceOutcome(const std::string& text) {
  const ParseResult r = ParseSource(text);
  // The text is made while the tree still exists; r goes away on return, and the caller gets a
  // string that stands by itself.
  return r.ok() ? show(*r.value()) : r.error().Error();
}

// Every script of the tables above, through ParseSource.
class SourceParseTable : public ::testing::TestWithParam<ParseCase> {};

// Compares with the same written outcomes as ParseTable, so both ways of parsing are held to the
// fixed text and not just to each other.
TEST_P(SourceParseTable, GivesTheListsTreeOrError) {
  EXPECT_EQ(sourceOutcome(GetParam().script), GetParam().outcome) << GetParam().script;
}

// The names may repeat those used above because the fixture is different. A new table needs two
// instantiations, one for ParseTable and one here, or it covers just one of the two ways in.
INSTANTIATE_TEST_SUITE_P(TopLevel, SourceParseTable, ::testing::ValuesIn(kTopLevel), caseName);
INSTANTIATE_TEST_SUITE_P(Expressions, SourceParseTable, ::testing::ValuesIn(kExpressions),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Statements, SourceParseTable, ::testing::ValuesIn(kStatements), caseName);
INSTANTIATE_TEST_SUITE_P(Membership, SourceParseTable, ::testing::ValuesIn(kMembership), caseName);
INSTANTIATE_TEST_SUITE_P(TopLevelErrors, SourceParseTable, ::testing::ValuesIn(kTopLevelErrors),
                         caseName);
INSTANTIATE_TEST_SUITE_P(DeclarationErrors, SourceParseTable,
                         ::testing::ValuesIn(kDeclarationErrors), caseName);
INSTANTIATE_TEST_SUITE_P(StatementErrors, SourceParseTable, ::testing::ValuesIn(kStatementErrors),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ExpressionErrors, SourceParseTable, ::testing::ValuesIn(kExpressionErrors),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Grouping, SourceParseTable, ::testing::ValuesIn(kGrouping), caseName);
INSTANTIATE_TEST_SUITE_P(GroupingErrors, SourceParseTable, ::testing::ValuesIn(kGroupingErrors),
                         caseName);

// Where reading tokens as they come could differ from reading a list: the
// second token read ahead after an identifier, the end of the text met
// there, comments and line feeds before an error, invalid bytes.
struct SourceCase {
  // Has no expected outcome: the result of parsing the token list serves as the reference, so a
  // row needs nothing but a name and a script.
  const char* name;
  std::string script;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceAgreesWithList : public ::testing::TestWithParam<SourceCase> {};

// The exact texts are not pinned here, only that both ways agree; the tables above fix the
// wording. The script belongs to the test parameter and outlives both parses.
TEST_P(SourceAgreesWithList, SameTreeOrError) {
  const std::string& script = GetParam().script;
  EXPECT_EQ(sourceOutcome(script), parse(script)->outcome()) << script;
}

// In IdentThenComment the comment hides "= 1" up to the end of the line, so the token after x is
// the "=" on the next line and the statement assigns 2. The rows that break off after an
// identifier, "=" or append put the end of the text exactly where the parser looks ahead or wants
// an operand, where both ways must report the same missing token.
INSTANTIATE_TEST_SUITE_P(
    Scripts, SourceAgreesWithList,
    ::testing::Values(
        SourceCase{"IdentLastInText", "listener L(c) { x"},
        SourceCase{"IdentThenAssignAtEnd", "listener L(c) { x ="},
        SourceCase{"IdentThenAppendAtEnd", "listener L(c) {\n  seen append"},
        SourceCase{"IdentThenCompoundAssign", "listener L(c) { x -= 1 }"},
        SourceCase{"IdentThenComment", "listener L(c) { x // = 1\n = 2 }"},
        SourceCase{"IdentThenIf", "listener L(c) { x if a then drop end }"},
        SourceCase{"IdentThenInvalidByte", "listener L(c) { x \xE9 }"},
        SourceCase{"AppendThenRemove", "listener L(c) { a append b remove c }"},
        SourceCase{"CommentsEverywhere",
                   "// head\n@listen // port\n 80 // x\nglobal g = // v\n 'a' // end"},
        SourceCase{"ErrorAfterMultiLineString",
                   "global a = 'x\ny\n'\r\nglobal b =\n\t\t'q' + ! // bang"},
        SourceCase{"ErrorPastEndAfterComment", "global a = b + // more to come\n"},
        SourceCase{"InvalidByteAtTop", "\n\n   \xC3\xA9"},
        SourceCase{"UnterminatedStringInCondition",
                   "listener L(c) {\n if c.ip == 'a\n then drop end }"},
        SourceCase{"DirectiveValueOnNextLine", "@listen\n\n8080 @type\n"},
        SourceCase{"MemberOfCallOnLaterLine", "global g =\n new\n L\n (\n ) . f"},
        SourceCase{"ElseIfChainWithComments",
                   "listener L(c) { if a then // 1\n accept else // 2\n if b then drop end end }"},
        // Too long to live inside a value: the arena must free it (the sanitizer build checks).
        SourceCase{"LongLiteralsTwice",
                   "global a = 'a text too long to live inside the value itself'\n"
                   "global b = 'a text too long to live inside the value itself'"},
        SourceCase{"OnlyInvalidBytes", "\x80\x81"}, SourceCase{"Empty", ""}),
    [](const auto& i) { return std::string(i.param.name); });

class NestingFromSource : public ::testing::TestWithParam<NestingCase> {};

TEST_P(NestingFromSource, BoundIsTenThousandIfs) {
  const NestingCase& c = GetParam();
  // Kept in a variable because the result is read after ParseSource() has returned, and its tree
  // may refer to this text. The parse() helper takes over its text, so the list test can pass a
  // temporary.
  const std::string script = nestingScript(c.nested, c.chain);
  const ParseResult r = ParseSource(script);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().Error();
    ASSERT_EQ(r.value()->Listeners.size(), 1u);
    EXPECT_EQ(ifDepth(r.value()->Listeners[0].Body), c.nested + c.chain);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, NestingFromSource, ::testing::ValuesIn(kDepths),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SourceLongExpression, MillionOperandsParseLeftToRight) {
  constexpr int kOperands = 1000000;
  std::string s = "global g = a";
  s.reserve(s.size() + 6 * kOperands);
  // Odd steps add " + b" and even ones " or a", so the two node types alternate along the chain.
  // The longer piece has five characters, which the six reserved for each step cover.
  for (int i = 1; i < kOperands; ++i) s += i % 2 ? " + b" : " or a";
  const ParseResult r = ParseSource(s);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  const Node* n = r.value()->Globals[0].Value;
  int operators = 0;
  while (n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr) {
    const bool binary = n->kind == NodeKind::BinaryExpr;
    // The two node types are separate structs that each have a Left, so the cast must follow the
    // kind seen in this round; it is taken before n is overwritten.
    n = binary ? static_cast<const BinaryExprNode*>(n)->Left
               : static_cast<const LogicalExprNode*>(n)->Left;
    ++operators;
  }
  EXPECT_EQ(operators, kOperands - 1);
  EXPECT_EQ(n->kind, NodeKind::Ident);
}

// Each distinct leaf is one node however often it is used, and distinct
// leaves stay apart, however many there are.
TEST(SharedLeaves, EqualLeavesAreOneNodeAndDistinctOnesStayApart) {
  constexpr int kDistinct = 20000;
  std::string s;
  // Both rounds write exactly the same lines, so global i and global i + kDistinct have equal
  // leaves and differ only in where they stand.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kDistinct; ++i) {
      const std::string k = std::to_string(i);
      // For i = 3 the line is: global g = c.f3 == 'v3' + n3 + 3 + new T3(). It uses each of five
      // sorts of leaf once, and the number in it makes them differ from those of the other lines.
      // The name g is repeated throughout, which the parser allows.
      s += "global g = c.f" + k + " == 'v" + k + "' + n" + k + " + " + k + " + new T" + k + "()\n";
    }
  }
  const ParseResult r = ParseSource(s);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  const auto& globals = r.value()->Globals;
  ASSERT_EQ(globals.size(), 2u * kDistinct);

  // (+ (+ (+ (== c.fK (string "vK")) nK) (numeric "K")) (new TK)), as its five leaves.
  auto leaves = [](const Node* n) {
    // Grouping is left to right, so the last + is the root and the == is at the bottom. Each step
    // to the left passes one right operand: first the new, then the number, then the name, and
    // finally both sides of the ==. The casts are unchecked and fit only trees of the shape built
    // above.
    auto* plus3 = static_cast<const BinaryExprNode*>(n);
    auto* plus2 = static_cast<const BinaryExprNode*>(plus3->Left);
    auto* plus1 = static_cast<const BinaryExprNode*>(plus2->Left);
    auto* eq = static_cast<const BinaryExprNode*>(plus1->Left);
    return std::vector<const Node*>{eq->Left, eq->Right, plus1->Right, plus2->Right, plus3->Right};
  };
  std::vector<const Node*> all;
  for (int i = 0; i < kDistinct; ++i) {
    const std::string k = std::to_string(i);
    const auto first = leaves(globals[i].Value);
    // Compares addresses, not contents: the vectors are equal only if both globals point to the
    // very same nodes. A leaf can therefore have several parents, and a change made to one would
    // be seen wherever it is used.
    EXPECT_EQ(first, leaves(globals[i + kDistinct].Value)) << k;
    EXPECT_EQ(show(first[0]), "c.f" + k);
    EXPECT_EQ(show(first[1]), "(string \"v" + k + "\")");
    EXPECT_EQ(show(first[2]), "n" + k);
    EXPECT_EQ(show(first[3]), "(numeric \"" + k + "\")");
    EXPECT_EQ(show(first[4]), "(new T" + k + ")");
    // Only the leaves of the first round are collected. Those of the second are the same nodes and
    // would appear as duplicates in the check below.
    all.insert(all.end(), first.begin(), first.end());
  }
  // Sorting brings equal pointers next to each other, which std::unique needs to find them. It
  // returns the end of the range only when nothing was repeated, so the 100,000 leaves, five for
  // each of 20,000 lines, must be 100,000 different nodes.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

// A script of more than 50 MB: it parses, and an error on its last line
// is reported on that line.
TEST(SourceLargeScript, FiftyMegabytes) {
  // The string 'x\ny' contains a real line feed, so one listener covers more lines than it has
  // statements or braces to show for it. An error position after many copies is right only if line
  // feeds inside strings are counted too.
  const std::string listener =
      "// checks one peer\nlistener L(conn) {\n  if conn.ip == '10.0.0.1' then drop\n"
      "  else if conn.port >= 1024 then seen append conn.ip accept\n  else verdict = 'x\ny'\n"
      "  end\n}\n";
  std::string s;
  // Leaves room for the last listener, which may run past the 50 MB mark, and for the two
  // characters added at the end, so the large text is not copied to a bigger buffer on the way.
  s.reserve((50u << 20) + listener.size() + 16);
  std::size_t listeners = 0;
  for (; s.size() < (50u << 20); ++listeners) s += listener;
  // Counted from the text itself, line feeds inside strings included. The text ends with a line
  // feed, so whatever is appended next stands on line lines + 1.
  const std::size_t lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  {
    // This result has a scope of its own, so the tree is gone before the text it may refer to is
    // changed below, and two trees of this size do not exist at once.
    const ParseResult r = ParseSource(s);
    ASSERT_TRUE(r.ok()) << r.error().Error();
    ASSERT_EQ(r.value()->Listeners.size(), listeners);
    const ListenerNode& last = r.value()->Listeners.back();
    ASSERT_EQ(last.Body.size(), 1u);
    // The first if leads through its else to the second, which makes two. The second one's then
    // block starts with an append, and its else holds just the assignment, where the walk stops.
    EXPECT_EQ(ifDepth(last.Body), 2);
  }
  // The tab counts as one column, so the "!" is at column 2.
  s += "\t!";
  const ParseResult r = ParseSource(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Error(),
            "ParseError: unexpected token '!' [] at line " + std::to_string(lines + 1) + ", col 2");
}

}  // namespace
}  // namespace qel::parser
