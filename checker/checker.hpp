// The checker: a second pair of eyes on a policy. It walks the syntax tree
// and reports what will not do what it says: expressions that decide nothing,
// names that read nil, comparisons that can never hold, rules that never run.
//
// Each finding has a severity, a stable short code (docs/language.md has a
// section for each), a message saying what will happen and how to write it
// instead, and the byte range of the text it is about. The walk uses no
// recursion and takes time linear in the script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer/lexer.hpp"
#include "lexer/line_index.hpp"
#include "parser/ast.hpp"
#include "parser/parser.hpp"
#include "stdlib/result.hpp"

namespace qel::checker {

enum class Severity : std::uint8_t {
  // The policy will not start, a part of it is silently left out, or a rule
  // can never be what was meant (it never holds, or does nothing): `qel check`
  // fails, so a service manager that checks first refuses the policy.
  Error,
  Warning,  // the policy runs, but not as written, or a matter of style
};

std::string_view SeverityName(Severity s);  // "error" or "warning"

struct CodeInfo {
  std::string_view code;
  std::string_view summary;  // one line: what the code is about
};

// Every finding code, in the order the language guide describes them.
const std::vector<CodeInfo>& Codes();

struct Finding {
  Severity severity = Severity::Warning;
  std::string_view code;  // one of Codes()
  std::string message;    // script text in it has its control bytes escaped
  std::size_t begin = 0;  // the byte range [begin, end) of the source it is about
  std::size_t end = 0;
};

// Where the bytes of a source text stand: the lexer's index, under the name
// the checker's callers know.
using LineIndex = lexer::LineIndex;

// What a check found. A hostile script can make a finding of every operand,
// so at most kMaxKept findings are kept (the first ones the walk meets, then
// put in source order); the counts count them all.
struct Report {
  static constexpr std::size_t kMaxKept = 10000;
  std::vector<Finding> findings;  // in source order
  std::size_t errors = 0;
  std::size_t warnings = 0;
};

struct CheckOptions {
  // Also read the set files that globals name (`new AddressSet('file')`),
  // relative to this folder ("" is the working directory), and report one
  // that does not read as a `set-file` error. Unset: files are not read.
  std::optional<std::string> setFolder = std::nullopt;
};

// Checks a script: parses it (a parse error is the only finding then) and
// checks the tree.
Report Check(std::string_view source, const CheckOptions& options = {});

// Parses `source` with positions and checks the tree: the report, or the
// parse error. For a large script, a second thread walks the listeners while
// the rest is still being parsed; the report is the same either way.
stdlib::Result<Report, parser::ParseError> ParseAndCheck(std::string_view source,
                                                         const CheckOptions& options = {});

// Checks a tree parsed from `source` with ParseOptions::positions (with
// shared leaves, ranges may point at another use of the same text).
Report Check(const parser::ProgramNode& program, std::string_view source,
             const CheckOptions& options = {});

// A parse error's message (ParseError::Message) in plain words: what was
// expected and what was found, a reserved word used as a name said to be one.
// `qel check` and editors show it; `qel run` prints the parser's own text.
// A message of a form it does not know is returned as it is (escaped).
std::string ParseErrorInWords(std::string_view message);

// "LINE:COL: warning: message [code]", the form compilers and editors' problem
// matchers read, for a file's name to be put in front.
std::string Describe(const Finding& finding, const LineIndex& lines);

}  // namespace qel::checker
