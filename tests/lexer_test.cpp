// The lexer on in-memory text: token texts, type names, positions, invalid bytes.
#include "lexer/lexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qel::lexer {
namespace {

// One token as "text [TYPES] line:col", with "!" in front of an invalid token.
std::string describe(const Token& t) {
  // The mark is put before the text, so an invalid "!" is shown as "!!" and an invalid "@" as
  // "!@".
  std::string s = t.Invalid ? "!" : "";
  s += std::string(t.Value) + " [";
  // Types appear in the order of the token's row, not of the enum, and the expected strings depend
  // on that order.
  for (std::size_t i = 0; i < t.Types.size(); ++i) s += (i ? " " : "") + t.Types[i];
  return s + "] " + std::to_string(t.Line) + ":" + std::to_string(t.Column);
}

// Goes through Compile, so comments are missing from the result while invalid tokens are kept.
std::vector<std::string> lex(std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : NewLexer(text).Compile()) out.push_back(describe(t));
  return out;
}

struct LexCase {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
};

void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, GivesTokens) { EXPECT_EQ(lex(GetParam().text), GetParam().tokens); }

// A keyword counts only as a whole word, and a word consists of ASCII letters, digits and
// underscores: "iffy" and "if2" are identifiers, but in "if\xC3\xA9" the word ends at the C3 and
// the keyword stands. A directive needs a letter or underscore after the @, so "@1" splits into an
// invalid @ and a number.
const LexCase kWords[] = {
    {"Listener", "listener", {"listener [KEYWORD] 1:1"}},
    {"Global", "global", {"global [KEYWORD MODIFIER] 1:1"}},
    {"IdentStartingWithKeyword",
     "iffy if_x android format trueish",
     {"iffy [IDENT EXPR] 1:1", "if_x [IDENT EXPR] 1:6", "android [IDENT EXPR] 1:11",
      "format [IDENT EXPR] 1:19", "trueish [IDENT EXPR] 1:26"}},
    {"Boolean",
     "true false",
     {"true [BOOLEAN VALUE PRIMITIVE EXPR] 1:1", "false [BOOLEAN VALUE PRIMITIVE EXPR] 1:6"}},
    {"Nullish",
     "nil null empty",
     {"nil [NULLISH VALUE EXPR] 1:1", "null [NULLISH VALUE EXPR] 1:5",
      "empty [NULLISH VALUE EXPR] 1:10"}},
    {"Modifiers", "public final", {"public [MODIFIER] 1:1", "final [MODIFIER] 1:8"}},
    {"Types",
     "string int ptr",
     {"string [TYPE] 1:1", "int [TYPE] 1:8", "ptr [TYPE_MODIFIER] 1:12"}},
    {"KeywordsAreCaseSensitive", "If TRUE", {"If [IDENT EXPR] 1:1", "TRUE [IDENT EXPR] 1:4"}},
    {"KeywordBeforePunctuation", "end}", {"end [KEYWORD] 1:1", "} [P_BRACKET_CLOSE] 1:4"}},
    {"KeywordBeforeNonAsciiByte",
     "if\xC3\xA9",
     {"if [KEYWORD] 1:1", "!\xC3\x83 [] 1:3", "!\xC2\xA9 [] 1:4"}},
    {"DigitsAfterKeywordMakeIdent", "if2 _x", {"if2 [IDENT EXPR] 1:1", "_x [IDENT EXPR] 1:5"}},
    {"Directive",
     "@listen @_a1 @",
     {"@listen [DIRECTIVE] 1:1", "@_a1 [DIRECTIVE] 1:9", "!@ [] 1:14"}},
    {"DirectiveNeedsLetter", "@1", {"!@ [] 1:1", "1 [NUMERIC VALUE PRIMITIVE EXPR] 1:2"}},
};
INSTANTIATE_TEST_SUITE_P(Words, LexTable, ::testing::ValuesIn(kWords),
                         [](const auto& i) { return std::string(i.param.name); });

// The longest operator wins, and the rest is lexed afresh: "===" gives "==" at column 1 and "=" at
// column 3. "=>" is no operator, so it falls apart into two. "++" and "--" are typed as
// assignments, not arithmetic. A minus is a token of its own, so negative numbers are left to the
// parser.
const LexCase kOperators[] = {
    {"GreaterEqual", ">=", {">= [OPERATOR LOGICAL] 1:1"}},
    {"EqualEqual", "==", {"== [OPERATOR LOGICAL] 1:1"}},
    {"Assign", "=", {"= [OPERATOR ASSIGNMENT] 1:1"}},
    {"ArrowIsTwoTokens", "=>", {"= [OPERATOR ASSIGNMENT] 1:1", "> [OPERATOR LOGICAL] 1:2"}},
    {"CompoundAssignments",
     "+= ++ -= -- *= /= %=",
     {"+= [OPERATOR ASSIGNMENT] 1:1", "++ [OPERATOR ASSIGNMENT] 1:4",
      "-= [OPERATOR ASSIGNMENT] 1:7", "-- [OPERATOR ASSIGNMENT] 1:10",
      "*= [OPERATOR ASSIGNMENT] 1:13", "/= [OPERATOR ASSIGNMENT] 1:16",
      "%= [OPERATOR ASSIGNMENT] 1:19"}},
    {"Arithmetic",
     "+ - * / %",
     {"+ [OPERATOR ARITHMETIC] 1:1", "- [OPERATOR ARITHMETIC] 1:3", "* [OPERATOR ARITHMETIC] 1:5",
      "/ [OPERATOR ARITHMETIC] 1:7", "% [OPERATOR ARITHMETIC] 1:9"}},
    {"TripleEquals", "===", {"== [OPERATOR LOGICAL] 1:1", "= [OPERATOR ASSIGNMENT] 1:3"}},
    {"NotEqual", "!=", {"!= [OPERATOR LOGICAL] 1:1"}},
    {"BangAlone", "!", {"!! [] 1:1"}},
    {"Brackets",
     "(){}[].",
     {"( [C_BRACKET_OPEN] 1:1", ") [C_BRACKET_CLOSE] 1:2", "{ [P_BRACKET_OPEN] 1:3",
      "} [P_BRACKET_CLOSE] 1:4", "[ [S_BRACKET_OPEN] 1:5", "] [S_BRACKET_CLOSE] 1:6",
      ". [DOT] 1:7"}},
    {"SlashThenSpaceIsArithmetic",
     "/ /",
     {"/ [OPERATOR ARITHMETIC] 1:1", "/ [OPERATOR ARITHMETIC] 1:3"}},
    {"MinusBeforeNumber",
     "-5",
     {"- [OPERATOR ARITHMETIC] 1:1", "5 [NUMERIC VALUE PRIMITIVE EXPR] 1:2"}},
};
INSTANTIATE_TEST_SUITE_P(Operators, LexTable, ::testing::ValuesIn(kOperators),
                         [](const auto& i) { return std::string(i.param.name); });

// A point joins a number only with a digit on both sides and only once, so "1.2.3" is 1.2, a dot
// and 3. A backslash does not escape: in 'a\' b the string ends at the second quote, and b stands
// at column 6. A string may span lines. A quote without a partner is one invalid byte, after which
// lexing goes on right behind it, so in 'abc d the word abc starts at column 2.
const LexCase kLiterals[] = {
    {"Decimal", "1.5", {"1.5 [NUMERIC VALUE PRIMITIVE EXPR] 1:1"}},
    {"TrailingPoint", "1.", {"1 [NUMERIC VALUE PRIMITIVE EXPR] 1:1", ". [DOT] 1:2"}},
    {"LeadingPoint", ".5", {". [DOT] 1:1", "5 [NUMERIC VALUE PRIMITIVE EXPR] 1:2"}},
    {"TwoPoints",
     "1.2.3",
     {"1.2 [NUMERIC VALUE PRIMITIVE EXPR] 1:1", ". [DOT] 1:4",
      "3 [NUMERIC VALUE PRIMITIVE EXPR] 1:5"}},
    {"NumberThenWord",
     "8080abc",
     {"8080 [NUMERIC VALUE PRIMITIVE EXPR] 1:1", "abc [IDENT EXPR] 1:5"}},
    {"MemberAccess", "conn.ip", {"conn [IDENT EXPR] 1:1", ". [DOT] 1:5", "ip [IDENT EXPR] 1:6"}},
    {"SingleQuoted", "'a b'", {"'a b' [STRING VALUE PRIMITIVE EXPR] 1:1"}},
    {"DoubleQuoted", "\"it's\"", {"\"it's\" [STRING VALUE PRIMITIVE EXPR] 1:1"}},
    {"EmptyString", "''", {"'' [STRING VALUE PRIMITIVE EXPR] 1:1"}},
    {"NoEscapes", "'a\\' b", {"'a\\' [STRING VALUE PRIMITIVE EXPR] 1:1", "b [IDENT EXPR] 1:6"}},
    {"StringOverLines",
     "'a\nbc' x\ny",
     {"'a\nbc' [STRING VALUE PRIMITIVE EXPR] 1:1", "x [IDENT EXPR] 2:5", "y [IDENT EXPR] 3:1"}},
    {"StringEndingLine",
     "'a\n' x",
     {"'a\n' [STRING VALUE PRIMITIVE EXPR] 1:1", "x [IDENT EXPR] 2:3"}},
    {"UnterminatedString", "'abc d", {"!' [] 1:1", "abc [IDENT EXPR] 1:2", "d [IDENT EXPR] 1:6"}},
    {"LoneDoubleQuote", "\"", {"!\" [] 1:1"}},
    {"StringWithNul",
     std::string("'a\0b'", 5),
     {std::string("'a\0b'", 5) + " [STRING VALUE PRIMITIVE EXPR] 1:1"}},
};
INSTANTIATE_TEST_SUITE_P(Literals, LexTable, ::testing::ValuesIn(kLiterals),
                         [](const auto& i) { return std::string(i.param.name); });

// Only space, tab, carriage return and line feed are skipped; form feed and vertical tab are
// invalid tokens. Columns count bytes, with a tab or carriage return as one, and only a line feed
// starts a new line: in '\xC3\xA9' x the quotes and the two bytes take columns 1 to 4, so x is at
// 6. An invalid byte from 0x80 up is shown as the UTF-8 form of the code point with that number,
// so FF becomes C3 BF, yet it still takes one column.
const LexCase kLayout[] = {
    {"Empty", "", {}},
    {"Blank", " \t\r\n\n  ", {}},
    {"OnlyComments", "// one\n  // two\n", {}},
    {"CommentWithoutFinalNewline", "x // the end", {"x [IDENT EXPR] 1:1"}},
    {"CommentEndsAtLineFeed", "// c\ny", {"y [IDENT EXPR] 2:1"}},
    {"CommentKeepsCarriageReturn", "// c\r\ny", {"y [IDENT EXPR] 2:1"}},
    {"TabCountsOneColumn", "\tif", {"if [KEYWORD] 1:2"}},
    {"CrLf", "a\r\nb", {"a [IDENT EXPR] 1:1", "b [IDENT EXPR] 2:1"}},
    {"CarriageReturnCountsOneColumn", "\r\rx", {"x [IDENT EXPR] 1:3"}},
    {"FormFeedIsNotWhitespace", "\fx", {"!\f [] 1:1", "x [IDENT EXPR] 1:2"}},
    {"VerticalTabIsNotWhitespace", "\vx", {"!\v [] 1:1", "x [IDENT EXPR] 1:2"}},
    {"MultiByteCountsBytes",
     "'\xC3\xA9' x",
     {"'\xC3\xA9' [STRING VALUE PRIMITIVE EXPR] 1:1", "x [IDENT EXPR] 1:6"}},
    {"Punctuation", "!,;", {"!! [] 1:1", "!, [] 1:2", "!; [] 1:3"}},
    {"AccentedLetterIsTwoInvalidTokens", "\xC3\xA9", {"!\xC3\x83 [] 1:1", "!\xC2\xA9 [] 1:2"}},
    {"HighBytes", "\x80\xFF", {"!\xC2\x80 [] 1:1", "!\xC3\xBF [] 1:2"}},
    {"NulByte",
     std::string("a\0b", 3),
     {"a [IDENT EXPR] 1:1", std::string("!\0", 2) + " [] 1:2", "b [IDENT EXPR] 1:3"}},
    {"ListenerLine",
     "listener Gate(conn) {\n  if conn.port == 22 then drop end\n}",
     {"listener [KEYWORD] 1:1", "Gate [IDENT EXPR] 1:10", "( [C_BRACKET_OPEN] 1:14",
      "conn [IDENT EXPR] 1:15", ") [C_BRACKET_CLOSE] 1:19", "{ [P_BRACKET_OPEN] 1:21",
      "if [KEYWORD] 2:3", "conn [IDENT EXPR] 2:6", ". [DOT] 2:10", "port [IDENT EXPR] 2:11",
      "== [OPERATOR LOGICAL] 2:16", "22 [NUMERIC VALUE PRIMITIVE EXPR] 2:19", "then [KEYWORD] 2:22",
      "drop [KEYWORD] 2:27", "end [KEYWORD] 2:32", "} [P_BRACKET_CLOSE] 3:1"}},
};
INSTANTIATE_TEST_SUITE_P(Layout, LexTable, ::testing::ValuesIn(kLayout),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Lexer, EndOfSourceGivesEmptyTokenAndKeepsPosition) {
  Lexer lx = NewLexer("x \n ");
  EXPECT_EQ(lx.NextToken().Value, "x");
  // Asked twice, because a call at the end must change nothing.
  for (int i = 0; i < 2; ++i) {
    Token t = lx.NextToken();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_TRUE(t.Types.empty());
    // Real positions start at 1, so 0 marks a token without a place in the source; the lexer's own
    // position is read separately below.
    EXPECT_EQ(t.Line, 0);
    EXPECT_EQ(t.Column, 0);
    EXPECT_EQ(lx.pos(), 4);
    EXPECT_EQ(lx.line(), 2);
    EXPECT_EQ(lx.col(), 2);
  }
}

// Callers of NextToken have to filter comments themselves; those of Compile do not.
TEST(Lexer, CommentIsReturnedByNextTokenButDroppedByCompile) {
  Lexer lx = NewLexer("// note");
  Token t = lx.NextToken();
  EXPECT_EQ(t.Value, "// note");
  EXPECT_TRUE(t.HasType("COMMENT"));
  EXPECT_TRUE(NewLexer("// note").Compile().empty());
}

// Compile reads on from where the lexer stands and leaves it at the end, so a fresh lexer is
// needed to read a text again.
TEST(Lexer, SecondCompileIsEmpty) {
  Lexer lx = NewLexer("a b");
  EXPECT_EQ(lx.Compile().size(), 2u);
  EXPECT_TRUE(lx.Compile().empty());
}

TEST(Lexer, HasTypeComparesExactNames) {
  Token t = NewLexer("global").NextToken();
  EXPECT_TRUE(t.HasType("KEYWORD"));
  EXPECT_TRUE(t.HasType("MODIFIER"));
  EXPECT_TRUE(t.HasType(TokenType::MODIFIER));
  EXPECT_FALSE(t.HasType("keyword"));
  EXPECT_FALSE(t.HasType("KEYWORD "));
  EXPECT_FALSE(t.HasType(TokenType::IDENT));
  Token invalid = NewLexer("!").NextToken();
  // An invalid token has no types at all, so even the empty name must not match.
  EXPECT_FALSE(invalid.HasType(""));
}

TEST(Lexer, TokensOfOneRowShareTheRowsTypeList) {
  auto tokens = NewLexer("a b").Compile();
  ASSERT_EQ(tokens.size(), 2u);
  // Compares addresses, not contents: both are identifiers, so both must view the one list that
  // belongs to the row instead of holding copies.
  EXPECT_EQ(tokens[0].Types.data(), tokens[1].Types.data());
}

// The type names as parse errors print them ("expected type P_BRACKET_CLOSE",
// "[KEYWORD]"), in the order of the enum; and each row of the token table
// names exactly the types its mask holds.
TEST(Lexer, TypeNamesAreTheDeclaredTexts) {
  constexpr std::string_view kNames[] = {"COMMENT",
                                         "DIRECTIVE",
                                         "STRING",
                                         "VALUE",
                                         "PRIMITIVE",
                                         "EXPR",
                                         "NUMERIC",
                                         "BOOLEAN",
                                         "NULLISH",
                                         "KEYWORD",
                                         "MODIFIER",
                                         "TYPE",
                                         "TYPE_MODIFIER",
                                         "IDENT",
                                         "OPERATOR",
                                         "LOGICAL",
                                         "ASSIGNMENT",
                                         "ARITHMETIC",
                                         "C_BRACKET_OPEN",
                                         "C_BRACKET_CLOSE",
                                         "P_BRACKET_OPEN",
                                         "P_BRACKET_CLOSE",
                                         "S_BRACKET_OPEN",
                                         "S_BRACKET_CLOSE",
                                         "DOT"};
  // Checked before the loop, since a type added to the enum without a name here would otherwise go
  // untested.
  ASSERT_EQ(kTokenTypeCount, std::size(kNames));
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(tokenTypeName(static_cast<TokenType>(i)), kNames[i]);
  }
  // A row states its types twice, as names and as bits of a mask. The mask is turned back into
  // names here, so a type added to one form only is caught.
  for (const TokenDef& row : tokenDefinitions()) {
    std::vector<std::string> fromMask;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (row.Mask & typeBit(static_cast<TokenType>(i))) fromMask.emplace_back(kNames[i]);
    }
    std::vector<std::string> named = row.Types;
    // Both sides are sorted because a row has its own order: true is listed as BOOLEAN VALUE
    // PRIMITIVE EXPR, while the enum has BOOLEAN after the other three.
    std::sort(named.begin(), named.end());
    std::sort(fromMask.begin(), fromMask.end());
    EXPECT_EQ(named, fromMask) << row.PatternText;
  }
}

// ---------------------------------------------------------------------------
// Packed tokens: a list from Compile, NextPacked and NextToken read alike

// A packed token from NextPacked rebuilt through the lexer's public helpers.
Token unpack(const Lexer& lx, std::string_view source, const PackedToken& p) {
  Token t;
  // A default token is what NextToken gives at the end, so both ways of reading end alike.
  if (p.IsEnd()) return t;
  // A packed token holds an offset and length but no text, so source must be the very text the
  // lexer was given.
  t.Value = tokenText(source, p);
  t.Types = rowTypes(p.Row);
  t.Mask = rowMask(p.Row);
  t.Invalid = p.Row == kInvalidRow;
  // Line and column are not stored either; the lexer counts them from the offset when asked.
  const Position at = lx.PositionOf(p.Offset);
  t.Line = at.Line;
  t.Column = at.Column;
  return t;
}

// Every field, and the views pointing at the same bytes and the same type list.
::testing::AssertionResult sameToken(const Token& a, const Token& b) {
  // Comparing data pointers is stricter than comparing text. It also covers invalid high bytes,
  // whose two-byte text cannot be a view of the single source byte: the different ways of reading
  // must take it from the same storage.
  if (a.Value.data() == b.Value.data() && a.Value.size() == b.Value.size() &&
      a.Types.data() == b.Types.data() && a.Types.size() == b.Types.size() &&
      a.Invalid == b.Invalid && a.Mask == b.Mask && a.Line == b.Line && a.Column == b.Column) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << describe(a) << " vs " << describe(b);
}

class PackedTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(PackedTable, ListAndNextPackedGiveWhatNextTokenGives) {
  const std::string& text = GetParam().text;

  std::vector<Token> reference;
  Lexer byToken = NewLexer(text);
  // NextToken is the yardstick for the other two ways of reading. It returns comments and they do
  // not, so comments are left out here.
  for (Token t = byToken.NextToken(); !t.IsEmpty(); t = byToken.NextToken()) {
    if (!t.HasType(TokenType::COMMENT)) reference.push_back(t);
  }
  std::vector<std::string> described;
  for (const Token& t : reference) described.push_back(describe(t));
  // Ties the yardstick to the written expectation first; without this, three ways that agree on a
  // wrong answer would pass.
  EXPECT_EQ(described, GetParam().tokens);

  const TokenList list = NewLexer(text).Compile();
  // Must be fatal, since the loop below indexes both lists by the same number.
  ASSERT_EQ(list.size(), reference.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(sameToken(list[i], reference[i])) << i;

  Lexer byPacked = NewLexer(text);
  std::size_t i = 0;
  // The position of a token is asked for right after it is read, so the lexer counts forward in
  // small steps here; the order of such queries is varied in LexerPositions.
  for (PackedToken p = byPacked.NextPacked(); !p.IsEnd(); p = byPacked.NextPacked(), ++i) {
    // Guards the index into reference in case NextPacked yields too many tokens; too few are
    // caught after the loop.
    ASSERT_LT(i, reference.size());
    EXPECT_TRUE(sameToken(unpack(byPacked, text, p), reference[i])) << i;
  }
  EXPECT_EQ(i, reference.size());
  // Reading on past the end gives the end token again and leaves the lexer at the end of the text,
  // blanks and comments included.
  EXPECT_TRUE(byPacked.NextPacked().IsEnd());
  EXPECT_EQ(byPacked.pos(), static_cast<std::int64_t>(text.size()));
  // The two lexers must also finish on the same line and column, though only one of them built
  // full tokens.
  EXPECT_EQ(byPacked.line(), byToken.line());
  EXPECT_EQ(byPacked.col(), byToken.col());
}

const LexCase kPacked[] = {
    {"Empty", "", {}},
    {"OnlyWhitespaceAndComments", " \t\r\n// a\r\n  // b", {}},
    {"EndOfTextRightAfterToken", "a\nbc", {"a [IDENT EXPR] 1:1", "bc [IDENT EXPR] 2:1"}},
    {"WhitespaceAfterLastToken", "x \n\t ", {"x [IDENT EXPR] 1:1"}},
    {"LineFeedsInsideStrings",
     "'a\n\nb' x\n  \"c\nd\" y",
     {"'a\n\nb' [STRING VALUE PRIMITIVE EXPR] 1:1", "x [IDENT EXPR] 3:4",
      "\"c\nd\" [STRING VALUE PRIMITIVE EXPR] 4:3", "y [IDENT EXPR] 5:4"}},
    {"StringEndsWithLineFeed",
     "'a\n'b",
     {"'a\n' [STRING VALUE PRIMITIVE EXPR] 1:1", "b [IDENT EXPR] 2:2"}},
    {"CarriageReturns",
     "a\r\rb\r\n\rc",
     {"a [IDENT EXPR] 1:1", "b [IDENT EXPR] 1:4", "c [IDENT EXPR] 2:2"}},
    {"Tabs", "\t\ta\t b", {"a [IDENT EXPR] 1:3", "b [IDENT EXPR] 1:6"}},
    {"CommentsBetweenTokens",
     "a // c\n// d\r\n  b//e",
     {"a [IDENT EXPR] 1:1", "b [IDENT EXPR] 3:3"}},
    {"BytesFromHex80",
     "x\x80\xFF y\xC3\xA9",
     {"x [IDENT EXPR] 1:1", "!\xC2\x80 [] 1:2", "!\xC3\xBF [] 1:3", "y [IDENT EXPR] 1:5",
      "!\xC3\x83 [] 1:6", "!\xC2\xA9 [] 1:7"}},
    {"InvalidByteLastOnLaterLine", "a\n\n \xFE", {"a [IDENT EXPR] 1:1", "!\xC3\xBE [] 3:2"}},
    {"UnterminatedQuoteIsOneInvalidByte",
     "'ab\ncd",
     {"!' [] 1:1", "ab [IDENT EXPR] 1:2", "cd [IDENT EXPR] 2:1"}},
};
INSTANTIATE_TEST_SUITE_P(Packed, PackedTable, ::testing::ValuesIn(kPacked),
                         [](const auto& i) { return std::string(i.param.name); });

// Positions are counted when asked for, from wherever the lexer last counted.
TEST(LexerPositions, CountedOnDemandInAnyOrder) {
  const std::string text = "a\n'b\nc' d\n\te f";
  Lexer lx = NewLexer(text);
  for (int i = 0; i < 3; ++i) (void)lx.NextPacked();  // a, the string, d: nothing counted yet
  // The first count has to catch up over three tokens and three line feeds, one of them inside the
  // string.
  const Token e = lx.NextToken();
  EXPECT_EQ(describe(e), "e [IDENT EXPR] 4:2");
  // Behind the last count: counted again from the start.
  EXPECT_EQ(lx.PositionOf(text.find('d')).Line, 3);
  EXPECT_EQ(lx.PositionOf(text.find('d')).Column, 4);
  // The backward question above must not have disturbed the lexer's own place: f still follows e.
  EXPECT_EQ(describe(lx.NextToken()), "f [IDENT EXPR] 4:4");
  // The offset just past the last byte is a legal question; f is at column 4, so the end is at 5.
  EXPECT_EQ(lx.PositionOf(text.size()).Column, 5);

  const TokenList list = NewLexer(text).Compile();
  for (std::size_t offset = 0; offset <= text.size(); ++offset) {
    const Position fromList = list.positionOf(offset);
    // A new lexer for each offset counts from the start of the text, with no earlier count to lean
    // on, so it serves as an independent check of the list.
    const Position fromLexer = NewLexer(text).PositionOf(offset);
    EXPECT_EQ(fromList.Line, fromLexer.Line) << offset;
    EXPECT_EQ(fromList.Column, fromLexer.Column) << offset;
  }
}

// The one index of line starts: positions agree with the lexer's own count
// at every offset, and lines map back to their first byte, at the edges too
// (an empty text, a text ending in a line feed, offsets and lines past it).
TEST(LineIndexTest, PositionsAndLineStarts) {
  for (const std::string text : {"", "\n", "a", "ab\n", "a\n\nbc\r\n\td", "\n\nx"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const LineIndex lines(text);
    // One more than the line feeds: "ab\n" has two lines, the second empty, and the empty text
    // still has one.
    EXPECT_EQ(lines.lineCount(),
              1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      const Position p = lines.at(offset);
      const Position lexed = NewLexer(text).PositionOf(offset);
      EXPECT_EQ(p.Line, lexed.Line) << offset;
      EXPECT_EQ(p.Column, lexed.Column) << offset;
      EXPECT_EQ(lines.lineOf(offset), p.Line) << offset;
      EXPECT_EQ(lines.lineStart(p.Line) + static_cast<std::size_t>(p.Column) - 1, offset);
      EXPECT_EQ(lines.offsetOf(p.Line, p.Column), offset);
    }
    // Past the end: the end's position; a line out of range: the end.
    EXPECT_EQ(lines.at(text.size() + 5).Line, lines.at(text.size()).Line);
    EXPECT_EQ(lines.at(text.size() + 5).Column, lines.at(text.size()).Column);
    // Lines count from 1, so 0 is as much out of range as one past the last line, and both give
    // the end of the text instead of failing.
    EXPECT_EQ(lines.lineStart(0), text.size());
    EXPECT_EQ(lines.lineStart(static_cast<std::int64_t>(lines.lineCount()) + 1), text.size());
    EXPECT_EQ(lines.offsetOf(0, 1), text.size());
    EXPECT_EQ(lines.offsetOf(1, 1000), text.size());  // a column past the text
  }
  // An index built from no text acts like that of an empty one: a single line, on which any offset
  // falls.
  EXPECT_EQ(LineIndex().lineCount(), 1u);
  EXPECT_EQ(LineIndex().at(3).Line, 1);
}

TEST(TokenListReading, IteratesAndKeepsTheSourceView) {
  const std::string text = "global g = 'x'";
  const TokenList list = NewLexer(text).Compile();
  // The list views the caller's bytes and does not copy them, so the text must outlive the list
  // and its tokens. The lexer need not: it is a temporary that is gone by this line.
  EXPECT_EQ(list.source().data(), text.data());
  std::vector<std::string> seen;
  for (const Token& t : list) seen.push_back(std::string(t.Value));
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "g", "=", "'x'"}));
  EXPECT_EQ(list.front().Value, "global");
  // The string starts at offset 11, and columns count from 1.
  EXPECT_EQ(list.back().Column, 12);
  EXPECT_EQ(list.packed().size(), 4u);
  EXPECT_EQ(list.packed()[3].Offset, 11u);
  EXPECT_EQ(list.packed()[3].Length, 3u);
}

// Large and hostile inputs: these must finish, give the right counts and keep
// positions exact. (Speed is measured in bench/, not here.)
TEST(LexerLargeInput, HundredMegabyteFile) {
  // One copy has four lines and 19 tokens: six up to the opening brace, the comment, eleven on the
  // if line and the closing brace.
  const std::string chunk =
      "listener L(conn) {\n  // comment\n  if conn.ip == '10.0.0.1' then drop else accept end\n}\n";
  std::string text;
  // Reserved once, so that growing the text does not need a second buffer of similar size.
  text.reserve(100u << 20);
  while (text.size() + chunk.size() <= (100u << 20)) text += chunk;
  const std::size_t copies = text.size() / chunk.size();
  Lexer lx = NewLexer(text);
  std::size_t tokens = 0;
  Token last;
  // Reads token by token and keeps just the last one, so memory does not grow with the roughly 100
  // MB of input.
  for (Token t = lx.NextToken(); !t.IsEmpty(); t = lx.NextToken()) {
    ++tokens;
    last = t;
  }
  EXPECT_EQ(tokens, copies * 19);  // the comment is a token too
  EXPECT_EQ(last.Value, "}");
  // The final brace closes the fourth line of the last copy, so its line number shows whether any
  // line feed was miscounted on the way.
  EXPECT_EQ(last.Line, static_cast<std::int64_t>(copies * 4));
}

TEST(LexerLargeInput, TenMegabyteLine) {
  std::string text;
  // The growing number makes the identifiers differ, and there is no line feed anywhere in the
  // text.
  for (int i = 0; text.size() < (10u << 20); ++i) text += "a" + std::to_string(i) + " == ";
  text += "z";
  auto tokens = NewLexer(text).Compile();
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().Value, "z");
  EXPECT_EQ(tokens.back().Line, 1);
  // z is the last byte of a single line, so its 1-based column equals the size of the text.
  EXPECT_EQ(tokens.back().Column, static_cast<std::int64_t>(text.size()));
}

TEST(LexerLargeInput, HugeStringAndUnterminatedQuotes) {
  std::string body(10u << 20, 'x');
  // Line feeds at offsets 0, 100, 200 and so on make the literal span many lines, which the
  // position of the token behind it must take into account.
  for (std::size_t i = 0; i < body.size(); i += 100) body[i] = '\n';
  // One string literal of 10 MB, then a lone quote of each kind and more text.
  const std::string text = "'" + body + "' \" ' tail";
  auto tokens = NewLexer(text).Compile();
  // The lone quotes find no partner up to the end of the text, so each is one invalid token;
  // neither may swallow the word behind them.
  ASSERT_EQ(tokens.size(), 4u);
  // The value includes both of its quotes.
  EXPECT_EQ(tokens[0].Value.size(), body.size() + 2);
  EXPECT_EQ(describe(tokens[1]).substr(0, 4), "!\" [");
  EXPECT_EQ(describe(tokens[2]).substr(0, 4), "!' [");
  EXPECT_EQ(tokens[3].Value, "tail");
  EXPECT_EQ(tokens[3].Line,
            static_cast<std::int64_t>(1 + std::count(body.begin(), body.end(), '\n')));
}

// Quotes pair up across repetitions here. A double quote in repetition 0 closes in 1, then the
// single quote there closes in 2, and the pattern starts over at 3. The last repetition, 4095, is
// a multiple of 3, so its quotes find no partner and turn invalid, which leaves the final 0xFF
// outside any string. Another number of repetitions could change that.
TEST(LexerLargeInput, EveryByteValueRepeated) {
  std::string text;
  for (int rep = 0; rep < 4096; ++rep)
    for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  auto tokens = NewLexer(text).Compile();
  ASSERT_FALSE(tokens.empty());
  // Every repetition holds one line feed; the last byte, 0xFF, sits 245 bytes after it.
  EXPECT_EQ(describe(tokens.back()), "!\xC3\xBF [] 4097:245");
}

}  // namespace
}  // namespace qel::lexer
