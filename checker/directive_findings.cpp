// The findings on directives: keys that are not directives, and values
// `qel run` would not start with or would serve otherwise than meant. What a
// value means and how it reads is the directives' table's
// (directives/directives.hpp); here a fault is put in the checker's words.
#include <string>
#include <vector>

#include "checker/suggest.hpp"
#include "checker/walker.hpp"
#include "directives/directives.hpp"
#include "stdlib/escape.hpp"

namespace qel::checker {

namespace {

// A value's fault as `qel check` says it: `written` is the value as the
// script gives it.
std::string faultMessage(const directives::DirectiveInfo& d, std::string_view written,
                         const directives::Fault& fault) {
  using Kind = directives::Fault::Kind;
  constexpr std::string_view kWillNotStart = "`qel run` will not start";
  switch (fault.kind) {
    case Kind::NotOneOf:
      return quoted(written) + " " + fault.reason + ": " + std::string(kWillNotStart);
    case Kind::Unreadable:
      return std::string(d.key) + ": " + stdlib::EscapeControls(fault.reason) + "; " +
             std::string(kWillNotStart);
    case Kind::MalformedSet:
      return std::string(d.key) +
             " does not read as a set: " + stdlib::EscapeControls(fault.reason) + "; " +
             std::string(kWillNotStart);
    case Kind::PortSet:
      return std::string(d.key) + " names ports: " + fault.reason + "; " +
             std::string(kWillNotStart);
  }
  return fault.reason;
}

}  // namespace

void Walker::checkDirectives(const ProgramNode& program) {
  std::vector<std::string_view> keys;
  for (const directives::DirectiveInfo& d : directives::kDirectives) keys.push_back(d.key);
  // Only the last of each key is read, as `qel run` reads them (but for a
  // row whose every occurrence is checked).
  std::vector<const DirectiveNode*> last(directives::kDirectives.size());
  for (const DirectiveNode& d : program.Directives) {
    if (const directives::DirectiveInfo* row = directives::FindDirective(d.Key)) {
      last[static_cast<std::size_t>(row->id)] = &d;
    }
  }
  // The policy's values as `qel run` reads them, for advice that depends on
  // another directive (a timeout without @upstream); one that does not read
  // is left at its default here and reported on its own.
  directives::Values policy = directives::Defaults();
  for (const directives::DirectiveInfo& row : directives::kDirectives) {
    if (const DirectiveNode* d = last[static_cast<std::size_t>(row.id)]) {
      (void)directives::Read(row, d->Value, policy);
    }
  }
  for (const DirectiveNode& d : program.Directives) {
    const directives::DirectiveInfo* row = directives::FindDirective(d.Key);
    if (!row) {
      std::string m = quoted(d.Key) + " is not a directive, so it is ignored";
      if (std::string_view near = Nearest(d.Key, keys); !near.empty()) {
        m += "; did you mean " + quoted(near) + "?";
      } else {
        m += " (the directives are";
        for (std::string_view k : keys) m += " " + std::string(k);
        m += ")";
      }
      // Never what was meant: the policy is served without it.
      add(Severity::Error, code::UnknownDirective, std::move(m), d.Key);
      continue;
    }
    if (row->checkedEach) directiveValue(*row, d.Value, policy);
  }
  for (const directives::DirectiveInfo& row : directives::kDirectives) {
    const DirectiveNode* d = last[static_cast<std::size_t>(row.id)];
    if (d && !row.checkedEach) directiveValue(row, d->Value, policy);
  }
}

void Walker::directiveValue(const directives::DirectiveInfo& row, std::string_view value,
                            const directives::Values& policy) {
  if (row.valueCode.empty()) return;
  // This value read over the policy's, so that advice sees both.
  directives::Values read = policy;
  if (auto fault = directives::Read(row, value, read)) {
    add(Severity::Error, row.valueCode, faultMessage(row, value, *fault), value);
    return;
  }
  if (!row.advise) return;
  if (auto advice = row.advise(value, read)) {
    add(advice->error ? Severity::Error : Severity::Warning, row.valueCode,
        std::move(advice->message), value);
  }
}

}  // namespace qel::checker
