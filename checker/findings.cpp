// How a finding is recorded: where a node stands in the source, the cap on
// what a report keeps, and a finding's line for a terminal.
#include "checker/walker.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "lexer/lexer.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

// A literal as it would be written in a script.
std::string literalText(const LiteralNode& l) {
  if (l.Kind != "string") return quoted(l.Value.text());
  return quoted("'" + std::string(l.Value.text()) + "'");
}

// The offset of a view into the source, or npos for a view of other text.
std::size_t Walker::offsetOf(std::string_view view) const {
  if (view.data() < source_.data() || view.data() > source_.data() + source_.size()) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(view.data() - source_.data());
}

std::size_t Walker::tokenEnd(std::size_t at) const {
  if (at >= source_.size()) return source_.size();
  const lexer::RowMatch m = lexer::matchToken(source_.substr(at));
  return at + std::max<std::size_t>(m.Length, 1);
}

std::size_t Walker::startOf(const Node* n) const {
  while (n->kind == NodeKind::BinaryExpr || n->kind == NodeKind::LogicalExpr) {
    n = n->kind == NodeKind::BinaryExpr ? static_cast<const BinaryExprNode*>(n)->Left
                                        : static_cast<const LogicalExprNode*>(n)->Left;
  }
  return clamp(n->Offset);
}

std::size_t Walker::endOf(const Node* n) const {
  for (;;) {
    switch (n->kind) {
      case NodeKind::BinaryExpr:
        n = static_cast<const BinaryExprNode*>(n)->Right;
        continue;
      case NodeKind::LogicalExpr:
        n = static_cast<const LogicalExprNode*>(n)->Right;
        continue;
      case NodeKind::Not:
        n = static_cast<const NotNode*>(n)->Operand;
        continue;
      case NodeKind::Group:  // up to the ")", one byte
        return clamp(static_cast<std::size_t>(static_cast<const GroupNode*>(n)->Close) + 1);
      case NodeKind::Assign:
        n = static_cast<const AssignNode*>(n)->Value;
        continue;
      case NodeKind::Append:
        n = static_cast<const AppendNode*>(n)->Value;
        continue;
      case NodeKind::Remove:
        n = static_cast<const RemoveNode*>(n)->Value;
        continue;
      case NodeKind::If:
        n = static_cast<const IfNode*>(n)->Condition;
        continue;
      case NodeKind::MemberAccess: {
        const std::string_view field = static_cast<const MemberAccessNode*>(n)->Field;
        const std::size_t at = offsetOf(field);
        if (at != std::string_view::npos) return clamp(at + field.size());
        return tokenEnd(n->Offset);
      }
      case NodeKind::New: {
        // "new" T "(" [text] ")": up to the closing bracket.
        std::size_t at = clamp(n->Offset);
        const int tokens = static_cast<const NewNode*>(n)->HasArgument ? 5 : 4;
        for (int i = 0; i < tokens && at < source_.size(); ++i) {
          while (at < source_.size() && std::isspace(static_cast<unsigned char>(source_[at]))) ++at;
          at = tokenEnd(at);
        }
        return at;
      }
      default:
        return tokenEnd(n->Offset);
    }
  }
}

std::string Walker::textOf(const Node* n) const {
  const std::size_t b = startOf(n);
  const std::size_t e = std::max(b, endOf(n));
  return std::string(source_.substr(b, e - b));
}

// Long enough for a name, a member, an address or a short comparison; a
// longer one (a bracketed expression of a thousand operands) is not copied.
std::string Walker::shown(const Node* n) const {
  constexpr std::size_t kShownBytes = 80;
  const std::size_t b = startOf(n);
  const std::size_t e = std::max(b, endOf(n));
  if (e - b <= kShownBytes) return std::string(source_.substr(b, e - b));
  return n->kind == NodeKind::Group ? "(...)" : "...";
}

// Counts a finding of `severity`; true while it is to be kept.
bool Walker::keeps(Severity severity) {
  (severity == Severity::Error ? report_.errors : report_.warnings) += 1;
  return report_.findings.size() < Report::kMaxKept;
}

void inSourceOrder(Report& r) {
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.begin < b.begin; });
}

std::string_view SeverityName(Severity s) { return s == Severity::Error ? "error" : "warning"; }

const std::vector<CodeInfo>& Codes() {
  static const std::vector<CodeInfo> codes(kCodes.begin(), kCodes.end());
  return codes;
}

std::string Describe(const Finding& finding, const LineIndex& lines) {
  const lexer::Position p = lines.at(finding.begin);
  return std::to_string(p.Line) + ":" + std::to_string(p.Column) + ": " +
         std::string(SeverityName(finding.severity)) + ": " + finding.message + " [" +
         std::string(finding.code) + "]";
}

}  // namespace qel::checker
