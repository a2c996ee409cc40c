// What a running server asks of a policy before it takes it at a reload,
// beyond its loading: shared by `qel run` and by `qel check --reload`, which
// the service manager runs before it asks for a reload, so that the two
// never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/policy.hpp"

namespace qel::cmd {

// Why a server would refuse `next` at a reload, or nothing when it takes it.
std::optional<std::string_view> ReloadRefusal(const runtime::Policy& next);

// What a running server set up at start-up from its directives and keeps
// for its life.
struct Serving {
  std::string_view port;  // @listen as written, its addresses and ports included
  std::string_view type;
  bool reusePort;
  runtime::LogForm log;
  const std::optional<sets::Endpoint>& metrics;  // as @metrics asked at start-up
  std::string_view metricsServed;                // where they are served ("" none)
};

// A line for the log for each directive whose value `next` changes but that
// a reload does not take (its row in directives/directives.hpp says it needs
// a restart), in the table's order.
std::vector<std::string> RestartNotes(const runtime::Policy& next, const Serving& serving);

}  // namespace qel::cmd
