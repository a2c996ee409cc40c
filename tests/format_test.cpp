// The formatter: the house layout on small scripts, the refusal of scripts
// that do not parse, and, over every policy in the tree, generated policies
// and hostile relayouts of all of them, that formatting keeps the meaning
// (the same tokens, the same bytecode listing), is idempotent, and depends
// only on the tokens, the line breaks and the comments.
#include "format/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/policy_gen.hpp"
#include "bytecode/disassembler.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "tests/support/listing.hpp"

namespace qel::format {
namespace {

std::string formatted(std::string_view source) {
  FormatResult r = Format(source);
  if (!r.ok()) {
    ADD_FAILURE() << "does not format: " << r.error().Error();
    return {};
  }
  return std::move(r).value();
}

// ---------------------------------------------------------------------------
// The layout

struct LayoutCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(FormatLayout, HouseLayout) {
  const LayoutCase cases[] = {
      {"Empty", "", ""},
      {"OnlyBlanks", " \n\t\r\n\n", ""},
      {"OnlyComments", "\n\n  // one  \r\n\n\n\t// two", "// one\n\n// two\n"},
      {"OneSpaceAroundOperators", "global x=1+2  global y   +=z",
       "global x = 1 + 2 global y += z\n"},
      {"EveryOperator", "global a=b>=c<=d!=e>f<g+h-i*j/k%l and m or n",
       "global a = b >= c <= d != e > f < g + h - i * j / k % l and m or n\n"},
      {"MembersCallsAndBrackets", "listener  A ( conn ){seen append conn . ip l=new List ( )}",
       "listener A(conn) { seen append conn.ip l = new List() }\n"},
      {"SetsAndMembership",
       "global b=new AddressSet (  'b.txt' )\nlistener A(conn){if conn.ip   in b then drop end\n"
       "if conn.port in'22,  80'then drop end in = 1 x = in  in  in}",
       "global b = new AddressSet('b.txt')\nlistener A(conn) { if conn.ip in b then drop end\n"
       "  if conn.port in '22,  80' then drop end in = 1 x = in in in }\n"},
      {"Directives", "@listen   8080\n@type\t\"edge\"", "@listen 8080\n@type \"edge\"\n"},
      {"LiteralsByteForByte", "global a =  'x  \t y'  global b = 007  global c = 1.50",
       "global a = 'x  \t y' global b = 007 global c = 1.50\n"},
      {"MultiLineTextKeptWhole", "global a = 'one  \r\n   two'   global b = 1\n",
       "global a = 'one  \r\n   two' global b = 1\n"},
      {"CrlfBecomesLf", "@listen 80\r\n\r\nlistener A(conn) {\r\n\taccept\r\n}\r\n",
       "@listen 80\n\nlistener A(conn) {\n  accept\n}\n"},
      {"BlocksIndentTwoSpaces",
       "listener A(conn) {\n\t\tif conn.port > 1 then\nif conn.ip == 'a' then\n       drop\n"
       "end\n     else\naccept\n  end\n}\n",
       "listener A(conn) {\n  if conn.port > 1 then\n    if conn.ip == 'a' then\n      drop\n"
       "    end\n  else\n    accept\n  end\n}\n"},
      {"ElseIfChainOneEnd",
       "listener A(conn) {\nif a then\nx = 1\nelse if b then\ny = 1\nelse\ndrop\nend\nz = 1\n}",
       "listener A(conn) {\n  if a then\n    x = 1\n  else if b then\n    y = 1\n  else\n"
       "    drop\n  end\n  z = 1\n}\n"},
      // An else-if chain takes one `end` per if when they follow at once, so
      // the second `end` here is the chain's, and `z` is in the outer if.
      {"ChainTakesTheNextEnd",
       "listener A(conn) {\nif o then\nif a then x else if b then y end\nend\nz\n}",
       "listener A(conn) {\n  if o then\n    if a then x else if b then y end\n    end\n    "
       "z\n}\n"},
      // The same chain with its second if on a line of its own and one
      // `end` per if: both ends close the chain.
      {"ElseThenIfOnItsOwnLine",
       "listener A(conn) {\nif a then\nx = 1\nelse\nif b then\ny = 1\nend\nend\nz = 1\n}",
       "listener A(conn) {\n  if a then\n    x = 1\n  else\n    if b then\n      y = 1\n"
       "    end\n  end\n  z = 1\n}\n"},
      // Without `end` an if runs on to what closes it: the layout shows that
      // `z` is in the else-block.
      {"IfWithoutEnd", "listener A(conn) {\nif a then x = 1 else y = 2\nz = 3\n}",
       "listener A(conn) {\n  if a then x = 1 else y = 2\n    z = 3\n}\n"},
      // After an else-block, `else` belongs to the enclosing if.
      {"ElseAfterElseBlock", "listener A(conn) {\nif a then\nif b then x\nelse y\nelse\nz\nend\n}",
       "listener A(conn) {\n  if a then\n    if b then x\n    else y\n  else\n    z\n  end\n}\n"},
      {"TwoBlocksOpenedOnOneLine", "listener A(conn) {\nif a then if b then\naccept\nend end\n}",
       "listener A(conn) {\n  if a then if b then\n    accept\n  end end\n}\n"},
      {"OneLineListener", "listener A(conn) { if conn.ip == 'a' then drop else accept end }",
       "listener A(conn) { if conn.ip == 'a' then drop else accept end }\n"},
      {"BraceOnItsOwnLine", "listener A(conn)\n{\naccept\n}", "listener A(conn)\n{\n  accept\n}\n"},
      {"StatementCarriedOn",
       "global x =\n1 +\n2\nlistener A(conn) {\nif conn.ip == 'a'\nand b\nthen drop end\n"
       "seen\nappend conn.ip\n}",
       "global x =\n    1 +\n    2\nlistener A(conn) {\n  if conn.ip == 'a'\n      and b\n"
       "      then drop end\n  seen\n      append conn.ip\n}\n"},
      {"CommentsStayWhereTheyAre",
       "// head\n@listen 80   // port  \t\nlistener A(conn) { // body\n// first\nif a then\n"
       "          // inside\ndrop// tight\n// before end\nend\n// last\n}\n// tail\n",
       "// head\n@listen 80 // port\nlistener A(conn) { // body\n  // first\n  if a then\n"
       "    // inside\n    drop // tight\n    // before end\n  end\n  // last\n}\n// tail\n"},
      {"CommentTextKept", "//x//y  '\"  \r\n", "//x//y  '\"\n"},
      // Brackets are kept as written, spaced as `if`'s words are; `not` is
      // a word before its operand. `in(` stays tight where it names a
      // listener or a type.
      {"BracketsAndNot",
       "listener A(conn){if(conn.ip in a)or(  conn.ip in(b) )then drop end\n"
       "if not(conn.port<1024)and not  conn.ip==x then drop end x=((a))}",
       "listener A(conn) { if (conn.ip in a) or (conn.ip in (b)) then drop end\n"
       "  if not (conn.port < 1024) and not conn.ip == x then drop end x = ((a)) }\n"},
      {"InBeforeABracketAndAsAName",
       "global t = new in ( )\nlistener in ( conn ) { x = a in ( b ) y = a in not b }",
       "global t = new in()\nlistener in(conn) { x = a in (b) y = a in not b }\n"},
      {"BracketsOverLines",
       "listener A(conn) {\nif (conn.ip in a\nor conn.ip in b) and\nnot\n(x)\nthen drop end\n}",
       "listener A(conn) {\n  if (conn.ip in a\n      or conn.ip in b) and\n      not\n      (x)\n"
       "      then drop end\n}\n"},
      {"BlankLinesCollapse",
       "\n\n\nglobal a = 1\n\n\n\nglobal b = 2\n  \n\t\n \nlistener A(conn) "
       "{\n\n\naccept\n\n}\n\n\n",
       "global a = 1\n\nglobal b = 2\n\nlistener A(conn) {\n\n  accept\n\n}\n"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatted(c.in), c.out);
    EXPECT_EQ(formatted(c.out), c.out);
  }
}

// Nesting deeper than kMaxIndentLevels is indented no further.
TEST(FormatLayout, IndentationStopsGrowing) {
  const int depth = kMaxIndentLevels + 5;
  std::string in = "listener A(conn) {\n";
  for (int i = 0; i < depth; ++i) in += "if a then\n";
  in += "accept\n";
  for (int i = 0; i < depth; ++i) in += "end\n";
  in += "}\n";
  const std::string out = formatted(in);
  std::istringstream lines(out);
  std::size_t widest = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) widest = std::max(widest, line.find_first_not_of(' '));
  }
  EXPECT_EQ(widest, static_cast<std::size_t>(kMaxIndentLevels) * 2);
  EXPECT_NE(out.find(std::string(kMaxIndentLevels * 2, ' ') + "accept\n"), std::string::npos);
}

// A script that does not parse is refused with the parser's own error.
TEST(FormatLayout, RefusesWhatDoesNotParse) {
  const char* const scripts[] = {
      "listener A(conn) {\n  x = }\n",  // an error inside
      "listener A(conn) {",             // at the end of the text
      "global a = 'open",               // an invalid token
      "22 == conn.port",                // a statement outside a listener
      "\x1b[2J",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const FormatResult r = Format(script);
    const parser::ParseResult p = parser::ParseSource(script);
    ASSERT_FALSE(p.ok());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Error(), p.error().Error());
  }
}

// ---------------------------------------------------------------------------
// Meaning

// The directives, and the listing (or compile error) of every global and
// listener, as the disassembler writes them.
std::string listing(std::string_view source) {
  return testing::ListingOf(parser::ParseSource(source));
}

std::vector<std::string> tokenTexts(std::string_view source) {
  std::vector<std::string> texts;
  for (const lexer::Token& t : lexer::NewLexer(source).Compile()) texts.emplace_back(t.Value);
  return texts;
}

bool hasMultiLineText(std::string_view source) {
  for (const lexer::Token& t : lexer::NewLexer(source).Compile()) {
    if (t.HasType(lexer::TokenType::STRING) && t.Value.find('\n') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Formatting `source` (which parses) keeps its tokens and its listing, gives
// a text that formats to itself, and follows the house rules for blanks and
// line ends (text literals aside, which keep theirs).
void expectSound(std::string_view source, const std::string& what) {
  SCOPED_TRACE(what);
  const FormatResult r = Format(source);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  const std::string& out = r.value();
  EXPECT_EQ(tokenTexts(out), tokenTexts(source));
  EXPECT_EQ(listing(out), listing(source));
  const FormatResult again = Format(out);
  ASSERT_TRUE(again.ok()) << again.error().Error();
  EXPECT_EQ(again.value(), out);
  if (out.empty() || hasMultiLineText(out)) return;
  // Comments keep the blanks and carriage returns inside them, not at their ends.
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.front(), '\n');
  for (const char* bad : {" \n", "\t\n", "\r\n", "\n\t", "\n\n\n"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << "found " << ::testing::PrintToString(bad);
  }
  EXPECT_FALSE(out.ends_with("\n\n"));
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every policy in the tree that parses: the examples, the default policy of
// the package, the tests' golden files and the fuzzers' seeds.
std::vector<std::pair<std::string, std::string>> policiesInTree() {
  std::vector<std::pair<std::string, std::string>> found;
  for (const char* dir :
       {"examples", "packaging", "tests/golden", "fuzz/seeds/frontend", "fuzz/seeds/format"}) {
    const std::size_t before = found.size();
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(QEL_SOURCE_DIR) / dir)) {
      if (e.path().extension() != ".qel") continue;
      std::string text = readText(e.path());
      if (parser::ParseSource(text).ok()) found.emplace_back(e.path().string(), std::move(text));
    }
    if (found.size() == before) ADD_FAILURE() << "no policy that parses in " << dir;
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Scripts whose layout stresses the formatter: deep nesting both ways, long
// else-if chains, a script on one line, text literals over several lines.
std::vector<std::pair<std::string, std::string>> hostileScripts() {
  std::vector<std::pair<std::string, std::string>> s;
  std::string deep = "listener Deep(conn) {";
  for (int i = 0; i < 300; ++i) deep += " if conn.port > " + std::to_string(i) + " then";
  deep += " drop";
  for (int i = 0; i < 300; ++i) deep += i % 2 ? " end" : " else accept end";
  s.emplace_back("deep nesting", deep + " }\n");
  std::string chain = "listener Chain(conn) {\n  if conn.ip == '10.0.0.0' then drop\n";
  for (int i = 1; i < 300; ++i) {
    chain += "  else if conn.ip == '10.0.0." + std::to_string(i) + "' then drop\n";
  }
  s.emplace_back("else-if chain", chain + "  else accept\n}\n");
  s.emplace_back("unended ifs",
                 "listener U(conn) { if a then if b then x = 1 else if c then y = 2 else z = 3 "
                 "w = 4 }\nlistener V(conn) { if a then if b then x else y else z }");
  std::string brackets = "listener B(conn) {\n  if";
  for (int i = 0; i < 300; ++i) brackets += i % 3 ? " (" : " not\n(";
  brackets += "conn.ip in '10.0.0.0/8' or 22 < conn.port";
  for (int i = 0; i < 300; ++i) brackets += i % 2 ? ")" : ")\n";
  s.emplace_back("deep brackets and nots", brackets + " then drop end\n}\n");
  s.emplace_back("texts over lines",
                 "global a = 'one\r\n  two  \n\n\nthree' listener T(conn) { if conn.ip == \"x\n"
                 "\t\" then drop end x = 'y\n' + '\n' }\n");
  return s;
}

std::vector<std::pair<std::string, std::string>> allScripts() {
  std::vector<std::pair<std::string, std::string>> all = policiesInTree();
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    all.emplace_back("generated " + std::to_string(seed), bench::generatePolicy(20'000, seed));
  }
  all.emplace_back("generated without mistakes", bench::generatePolicyWithoutMistakes(300));
  for (auto& h : hostileScripts()) all.push_back(std::move(h));
  return all;
}

// A new layout of a script's tokens (its comments left out) with comments,
// blank lines and line breaks of its own. `shape` decides where lines break
// and what the comments say; `noise` decides everything the formatter must
// not depend on: blanks and tabs before, between and after tokens and
// comments, and whether lines end in CRLF. So two layouts of one shape and
// different noise format alike.
std::string relayout(std::string_view source, std::uint32_t shape, std::uint32_t noise,
                     bool oneLine = false) {
  std::mt19937 s(shape), n(noise);
  auto blanks = [&](int least) {
    std::string b(least, ' ');
    for (int k = static_cast<int>(n() % 4); k > 0; --k) b += n() % 2 ? ' ' : '\t';
    return b;
  };
  auto lineEnd = [&] { return std::string(n() % 2 ? "\r\n" : "\n"); };
  auto comment = [&] {
    static const char* const texts[] = {"//", "// note", "//x//y 'quoted' \"too\"",
                                        "// end } else if then {", "//\tt\r a b"};
    return std::string(texts[s() % std::size(texts)]) + blanks(0);
  };
  // Tokens of one byte that nothing runs into may touch their neighbours.
  auto touchable = [](const lexer::Token& t) {
    return t.Value == "." || t.Value == "(" || t.Value == ")" || t.Value == "{" || t.Value == "}";
  };

  const lexer::TokenList tokens = lexer::NewLexer(source).Compile();
  std::string out;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    const bool edge = i == 0 || i == tokens.size();
    const bool mayTouch = !edge && (touchable(tokens[i - 1]) || touchable(tokens[i]));
    switch (oneLine ? 0 : s() % 8) {
      case 0:
      case 1:
      case 2:
      case 3:  // on the same line
        out += blanks(edge || mayTouch ? 0 : 1);
        break;
      case 4:  // a line break
        out += blanks(0) + lineEnd() + blanks(0);
        break;
      case 5:  // blank lines
        out += blanks(0) + lineEnd();
        for (int k = 1 + static_cast<int>(s() % 3); k > 0; --k) out += blanks(0) + lineEnd();
        out += blanks(0);
        break;
      case 6:  // a comment at the end of the line
        out += blanks(edge ? 0 : 1) + comment() + lineEnd() + blanks(0);
        break;
      default:  // a comment on a line of its own
        out += blanks(0) + lineEnd() + blanks(0) + comment() + lineEnd() + blanks(0);
        break;
    }
    if (i < tokens.size()) out += tokens[i].Value;
  }
  return out;
}

TEST(FormatMeaning, EveryScriptAndItsRelayouts) {
  for (const auto& [name, text] : allScripts()) {
    expectSound(text, name);
    for (std::uint32_t shape = 1; shape <= 3; ++shape) {
      const std::string a = relayout(text, shape, 100 + shape);
      const std::string b = relayout(text, shape, 200 + shape);
      ASSERT_EQ(tokenTexts(a), tokenTexts(text)) << name;  // the relayout itself is sound
      expectSound(a, name + ", layout " + std::to_string(shape));
      EXPECT_EQ(formatted(a), formatted(b)) << name << ", layout " << shape;
    }
    // Everything on one line, as far as the text allows.
    const std::string line = relayout(text, 7, 7, true);
    expectSound(line, name + ", one line");
    if (!hasMultiLineText(text)) {
      const std::string out = formatted(line);
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << name;
    }
  }
}

// Formatting depends on nothing but the tokens, line breaks and comments:
// tabs, blanks and CRLF line ends make no difference.
TEST(FormatMeaning, BlanksAndLineEndsDoNotMatter) {
  for (const auto& [name, text] : policiesInTree()) {
    if (hasMultiLineText(text)) continue;
    std::string crlf, tabs;
    for (char c : text) {
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      tabs += c == '\n' ? std::string(" \t\n\t ") : std::string(1, c);
    }
    EXPECT_EQ(formatted(crlf), formatted(text)) << name;
    EXPECT_EQ(formatted(tabs), formatted(text)) << name;
  }
}

}  // namespace
}  // namespace qel::format
