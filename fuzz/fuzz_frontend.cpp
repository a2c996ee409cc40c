// Bytes as a script: lexer, parser, compiler for every global and listener,
// and the listing of every chunk, into memory. Aborts where two ways through
// the front end disagree: the fast token matcher and the token table's regular
// expressions at every token start, a packed token list and NextToken, and
// ParseSource and parsing the list from Compile (the same error text, or the
// same directives and listings).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytecode/disassembler.hpp"
#include "checker/checker.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "tests/support/listing.hpp"

namespace {

using namespace qel;

[[noreturn]] void disagree(const char* what, std::size_t offset) {
  std::fprintf(stderr, "front end disagrees: %s at byte %zu\n", what, offset);
  std::abort();
}

// At every position the lexer starts a token from, as it skips whitespace.
void checkMatcher(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    const lexer::RowMatch fast = lexer::matchToken(text.substr(pos));
    const lexer::RowMatch table = lexer::matchTokenByTable(text.substr(pos));
    if (fast.Row != table.Row || (fast.Row >= 0 && fast.Length != table.Length)) {
      disagree("matchToken and matchTokenByTable", pos);
    }
    pos += fast.Row < 0 ? 1 : fast.Length;
  }
}

void checkTokenList(std::string_view text, const lexer::TokenList& list) {
  lexer::Lexer lx = lexer::NewLexer(text);
  std::size_t i = 0;
  for (lexer::Token t = lx.NextToken(); !t.IsEmpty(); t = lx.NextToken()) {
    if (t.HasType(lexer::TokenType::COMMENT)) continue;
    if (i >= list.size()) disagree("the token list ends early", static_cast<std::size_t>(lx.pos()));
    const lexer::Token p = list[i++];
    if (p.Value.data() != t.Value.data() || p.Value.size() != t.Value.size() ||
        p.Types.data() != t.Types.data() || p.Invalid != t.Invalid || p.Mask != t.Mask ||
        p.Line != t.Line || p.Column != t.Column) {
      disagree("a packed token and NextToken", static_cast<std::size_t>(lx.pos()));
    }
  }
  if (i != list.size()) disagree("the token list runs on", text.size());
}

// The parse error, or what the policy means (see tests/support/listing.hpp).
std::string outcome(const parser::ParseResult& parsed) { return testing::ListingOf(parsed); }

// The checker on any text: ranges inside the text, the kept findings as many
// as counted (up to the cap), a parse error alone when the text does not parse.
void checkFindings(std::string_view text) {
  const checker::Report r = checker::Check(text);
  const std::size_t counted = r.errors + r.warnings;
  if (r.findings.size() != std::min(counted, checker::Report::kMaxKept)) {
    disagree("findings kept and counted", 0);
  }
  std::size_t last = 0;
  for (const checker::Finding& f : r.findings) {
    if (f.begin > f.end || f.end > text.size()) disagree("a finding's range", f.begin);
    if (f.begin < last) disagree("findings in source order", f.begin);
    last = f.begin;
    if (f.message.empty() || f.code.empty()) disagree("a finding without words", f.begin);
    if (f.code == "parse-error" && r.findings.size() != 1) disagree("parse error alone", f.begin);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkMatcher(text);
  const lexer::TokenList tokens = lexer::NewLexer(text).Compile();
  checkTokenList(text, tokens);
  const std::string shared = outcome(parser::ParseSource(text));
  if (outcome(parser::NewParser(tokens).Parse()) != shared) {
    disagree("ParseSource and parsing the token list", 0);
  }
  // A tree with a node for every use compiles to the same code.
  if (outcome(parser::ParseSource(text, parser::ParseOptions{.positions = true})) != shared) {
    disagree("parsing with and without positions", 0);
  }
  checkFindings(text);
  return 0;
}
