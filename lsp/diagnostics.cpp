// Diagnostics: the document's first parse error, or, for a client that asked
// for them, the checker's findings in a document that parses; columns in the
// client's units (positions.hpp).
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "checker/checker.hpp"
#include "lsp/json_writer.hpp"
#include "lsp/positions.hpp"
#include "lsp/providers.hpp"
#include "parser/parser.hpp"
#include "stdlib/log.hpp"

namespace qel::lsp {
namespace {

// The protocol's DiagnosticSeverity.
constexpr int kSeverityError = 1;
constexpr int kSeverityWarning = 2;

constexpr char kPublishDiagnostics[] = "textDocument/publishDiagnostics";

Json position(std::int64_t line, std::int64_t character) {
  return {{"line", line}, {"character", character}};
}

// A parse error, one character (in the client's units) wide, saying
// `message` (the parser's, or the checker's words for it).
Json parseErrorDiagnostic(const parser::ParseError& error, std::string message,
                          std::string_view text, PositionEncoding encoding) {
  std::int64_t line = error.Line - 1;
  std::string_view before;
  if (error.Line == 0 && error.Column == 0) {
    // Past the end of the document: mark the end of its last line.
    line = std::count(text.begin(), text.end(), '\n');
    const std::size_t lastNl = text.rfind('\n');
    before = lastNl == std::string_view::npos ? text : text.substr(lastNl + 1);
  } else {
    before = LineAt(text, line).substr(0, static_cast<std::size_t>(error.Column - 1));
  }
  const std::int64_t character = Characters(before, encoding);
  return {{"range", {{"start", position(line, character)}, {"end", position(line, character + 1)}}},
          {"severity", kSeverityError},
          {"message", std::move(message)}};
}

// Where findings are, in the client's units.
struct FindingPlaces {
  checker::LineIndex lines;  // bytes
  ColumnCounter columns;     // characters
};

// The position of the byte at `offset`, written as EncodeJson writes a
// position value.
void appendPosition(std::string& out, FindingPlaces& places, std::size_t offset) {
  offset = std::min(offset, places.lines.source().size());
  const lexer::Position at = places.lines.at(offset);
  const auto column = static_cast<std::size_t>(at.Column - 1);
  char digits[24];
  out += "{\"character\":";
  const std::int64_t character = places.columns.Between(offset - column, offset);
  out.append(digits, std::to_chars(digits, digits + sizeof digits, character).ptr);
  out += ",\"line\":";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, at.Line - 1).ptr);
  out += '}';
}

// A finding as a diagnostic, written directly in the wire's form (members in
// key order, as EncodeJson writes them): a document may have thousands.
void appendFinding(std::string& out, const checker::Finding& finding, FindingPlaces& places) {
  out += "{\"code\":";
  AppendJsonString(out, finding.code);
  out += ",\"message\":";
  AppendJsonString(out, finding.message);
  out += ",\"range\":{\"end\":";
  appendPosition(out, places, finding.end);
  out += ",\"start\":";
  appendPosition(out, places, finding.begin);
  out += "},\"severity\":";
  out += std::to_string(finding.severity == checker::Severity::Error ? kSeverityError
                                                                     : kSeverityWarning);
  out += ",\"source\":\"qel\"}";
}

// The front end over a document's text, as every command runs it: its first
// parse error alone, or an empty list.
Json parseErrorDiagnostics(std::string_view text, PositionEncoding encoding) {
  Json diagnostics = Json::array();
  auto parsed = parser::ParseSource(text);
  if (!parsed.ok()) {
    diagnostics.push_back(
        parseErrorDiagnostic(parsed.error(), parsed.error().Message, text, encoding));
  }
  return diagnostics;
}

// One parse, with positions: its error, or the checker's findings in its
// tree, as the wire's JSON text of the diagnostics list. Nothing when memory
// runs out: a tree with positions, and checking it, take a few times the
// memory of the plain parse, and a document too large for them still
// deserves its parse error.
std::optional<std::string> checkedDiagnostics(std::string_view text, PositionEncoding encoding) {
  try {
    // The tree is freed before the diagnostics are written.
    auto checked = checker::ParseAndCheck(text);
    if (!checked.ok()) {
      // Said as `qel check` says it.
      const parser::ParseError& e = checked.error();
      return EncodeJson(Json::array(
          {parseErrorDiagnostic(e, checker::ParseErrorInWords(e.Message), text, encoding)}));
    }
    const checker::Report& report = checked.value();
    FindingPlaces places{checker::LineIndex(text), ColumnCounter(text, encoding)};
    std::string out = "[";
    for (const checker::Finding& f : report.findings) {
      if (out.size() > 1) out += ',';
      appendFinding(out, f, places);
    }
    out += ']';
    return out;
  } catch (const std::bad_alloc&) {
    stdlib::LogLine("Diagnostics: out of memory checking a document of " +
                        std::to_string(text.size()) + " bytes; only its parse error is published",
                    stdlib::Priority::Warning);
    return std::nullopt;
  }
}

}  // namespace

Notification RunDiagnostics(std::string_view uri, std::string_view text, DiagnosticsKind kind,
                            PositionEncoding encoding) {
  Notification published{kPublishDiagnostics, {}, {}};
  if (kind == DiagnosticsKind::Checks) {
    if (const auto diagnostics = checkedDiagnostics(text, encoding)) {
      // Members in key order, as EncodeJson writes them.
      published.encodedParams = "{\"diagnostics\":" + *diagnostics + ",\"uri\":";
      AppendJsonString(published.encodedParams, uri);
      published.encodedParams += '}';
      return published;
    }
  }
  published.params = {{"uri", uri}, {"diagnostics", parseErrorDiagnostics(text, encoding)}};
  return published;
}

Notification ClearDiagnostics(std::string_view uri) {
  return {kPublishDiagnostics, {{"uri", uri}, {"diagnostics", Json::array()}}, {}};
}

}  // namespace qel::lsp
