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
    DirectiveInfo{"@proxy", "none",
                  "the load balancers trusted to send a PROXY protocol header naming the "
                  "client, as a set literal ('10.0.0.0/8, 192.0.2.7'); every other peer is "
                  "dropped"},
    DirectiveInfo{"@reuseport", "off",
                  "whether the listening socket shares its port with other qel processes "
                  "(on or off; SO_REUSEPORT), for upgrades without a refused connection"},
    DirectiveInfo{"@log", "console",
                  "how each connection's decision is written to standard output: console (a "
                  "line of text) or json (one JSON object a line)"},
    DirectiveInfo{"@metrics", "none",
                  "the address and port ('127.0.0.1:9109', '[::1]:9109') where Prometheus "
                  "metrics are served over HTTP at /metrics; none are served without it"},
};

// The entry for `key`, or null when the key is not a known directive.
constexpr const DirectiveInfo* FindDirective(std::string_view key) {
  for (const DirectiveInfo& d : kDirectives) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

}  // namespace qel::parser
