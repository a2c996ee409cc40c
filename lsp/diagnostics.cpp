// Diagnostics: the document's first parse error, or, for a client that asked
// for them, the checker's findings in a document that parses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "checker/checker.hpp"
#include "lsp/handler.hpp"
#include "parser/parser.hpp"
#include "stdlib/log.hpp"

namespace qel::lsp {
namespace {

// The protocol's DiagnosticSeverity.
constexpr int kSeverityError = 1;
constexpr int kSeverityWarning = 2;

// How many characters the protocol counts in `piece`, the text of one line
// from its start up to a position. The one place that says what a character
// is: a byte, as the parser counts columns.
std::int64_t characters(std::string_view piece) { return static_cast<std::int64_t>(piece.size()); }

Json position(std::int64_t line, std::int64_t character) {
  return {{"line", line}, {"character", character}};
}

// The position of the byte at `offset` (the end of the text at most).
Json position(const checker::LineIndex& lines, std::size_t offset) {
  offset = std::min(offset, lines.source().size());
  const lexer::Position at = lines.at(offset);
  const auto column = static_cast<std::size_t>(at.Column - 1);
  return position(at.Line - 1, characters(lines.source().substr(offset - column, column)));
}

// Line `line` (from 1) of `text`, without its line feed; empty past the end.
std::string_view lineOf(std::string_view text, std::int64_t line) {
  std::size_t start = 0;
  for (std::int64_t n = 1; n < line && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

// A parse error, one character wide.
Json parseErrorDiagnostic(const parser::ParseError& error, std::string_view text) {
  std::int64_t line = error.Line - 1;
  std::string_view before;
  if (error.Line == 0 && error.Column == 0) {
    // Past the end of the document: mark the end of its last line.
    line = std::count(text.begin(), text.end(), '\n');
    const std::size_t lastNl = text.rfind('\n');
    before = lastNl == std::string_view::npos ? text : text.substr(lastNl + 1);
  } else {
    before = lineOf(text, error.Line).substr(0, static_cast<std::size_t>(error.Column - 1));
  }
  const std::int64_t character = characters(before);
  return {{"range", {{"start", position(line, character)}, {"end", position(line, character + 1)}}},
          {"severity", kSeverityError},
          {"message", error.Message}};
}

Json findingDiagnostic(const checker::Finding& finding, const checker::LineIndex& lines) {
  return {
      {"range", {{"start", position(lines, finding.begin)}, {"end", position(lines, finding.end)}}},
      {"severity",
       finding.severity == checker::Severity::Error ? kSeverityError : kSeverityWarning},
      {"code", std::string(finding.code)},
      {"source", "qel"},
      {"message", finding.message}};
}

// The front end over a document's text, as every command runs it: its first
// parse error alone, or an empty list.
Json parseErrorDiagnostics(std::string_view text) {
  Json diagnostics = Json::array();
  auto parsed = parser::ParseSource(text);
  if (!parsed.ok()) diagnostics.push_back(parseErrorDiagnostic(parsed.error(), text));
  return diagnostics;
}

// One parse, with positions: its error, or the checker's findings in its
// tree. Nothing when memory runs out: a tree with positions, and checking it,
// take a few times the memory of the plain parse, and a document too large
// for them still deserves its parse error.
std::optional<Json> checkedDiagnostics(std::string_view text) {
  try {
    Json diagnostics = Json::array();
    checker::Report report;
    {
      auto parsed = parser::ParseSource(text, parser::ParseOptions{.positions = true});
      if (!parsed.ok()) {
        diagnostics.push_back(parseErrorDiagnostic(parsed.error(), text));
        return diagnostics;
      }
      report = checker::Check(*parsed.value(), text);
    }  // the tree is freed before the diagnostics are made
    if (report.findings.empty()) return diagnostics;
    const checker::LineIndex lines(text);
    for (const checker::Finding& f : report.findings) {
      diagnostics.push_back(findingDiagnostic(f, lines));
    }
    return diagnostics;
  } catch (const std::bad_alloc&) {
    stdlib::LogLine("Diagnostics: out of memory checking a document of " +
                    std::to_string(text.size()) + " bytes; only its parse error is published");
    return std::nullopt;
  }
}

}  // namespace

Notification RunDiagnostics(std::string_view uri, std::string_view text, DiagnosticsKind kind) {
  std::optional<Json> diagnostics;
  if (kind == DiagnosticsKind::Checks) diagnostics = checkedDiagnostics(text);
  if (!diagnostics) diagnostics = parseErrorDiagnostics(text);
  return {"textDocument/publishDiagnostics",
          {{"uri", uri}, {"diagnostics", std::move(*diagnostics)}}};
}

}  // namespace qel::lsp
