// Bytes as a script for the formatter. Aborts unless: it formats exactly when
// it parses, and then with the parser's error when not; the formatted text
// parses, has the same tokens and the same directives and listings (or
// compile errors), and formats to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytecode/disassembler.hpp"
#include "compiler/compiler.hpp"
#include "format/format.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"
#include "tests/support/listing.hpp"

namespace {

using namespace qel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "formatter: %s\n", what);
  std::abort();
}

// The parse error, or what the policy means (see tests/support/listing.hpp).
std::string outcome(const parser::ParseResult& parsed) { return testing::ListingOf(parsed); }

// The texts of the tokens, comments left out, each followed by a NUL byte.
std::string tokens(std::string_view text) {
  std::string out;
  for (const lexer::Token& t : lexer::NewLexer(text).Compile()) {
    out.append(t.Value);
    out += '\0';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const format::FormatResult formatted = format::Format(text);
  const parser::ParseResult parsed = parser::ParseSource(text);
  if (!parsed.ok()) {
    if (formatted.ok()) fail("formats a script that does not parse");
    if (formatted.error().Error() != parsed.error().Error()) fail("not the parser's error");
    return 0;
  }
  if (!formatted.ok()) fail("refuses a script that parses");
  const std::string& out = formatted.value();
  const parser::ParseResult reparsed = parser::ParseSource(out);
  if (!reparsed.ok()) fail("the formatted text does not parse");
  if (tokens(out) != tokens(text)) fail("the tokens changed");
  if (outcome(reparsed) != outcome(parsed)) fail("the listing changed");
  const format::FormatResult again = format::Format(out);
  if (!again.ok() || again.value() != out) fail("formatting the formatted text changes it");
  return 0;
}
