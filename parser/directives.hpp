// The directives a policy may give, defined once: what loading a policy
// reads, what editors complete and describe, and what a checker knows.
// A directive key not in this table is accepted by the parser and ignored.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qel::parser {

struct DirectiveInfo {
  std::string_view key;           // with its "@", exact and case-sensitive
  std::string_view defaultValue;  // the value used when a policy gives none
  std::string_view description;   // one line, for editors
};

inline constexpr std::array kDirectives = {
    DirectiveInfo{"@listen", "8080", "the TCP port the policy is served on, on every address"},
    DirectiveInfo{"@type", "all",
                  "a free-form label for the service, read by scripts as conn.protocol"},
};

// The entry for `key`, or null when the key is not a known directive.
constexpr const DirectiveInfo* FindDirective(std::string_view key) {
  for (const DirectiveInfo& d : kDirectives) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

}  // namespace qel::parser
