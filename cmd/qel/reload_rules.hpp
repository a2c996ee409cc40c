// What a running server asks of a policy before it takes it at a reload,
// beyond its loading: shared by `qel run` and by `qel check --reload`, which
// the service manager runs before it asks for a reload, so that the two
// never disagree.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/policy.hpp"

namespace qel::cmd {

// The entries of each set the running policy read from a file, by global.
using SetFileCounts = std::map<std::string, std::size_t, std::less<>>;
SetFileCounts CountSetFiles(const runtime::Policy& policy);

// Why a server would refuse `next` at a reload, or nothing when it takes it:
// it has no listener, or a set's file is blank where the running set held
// entries (an emptied file; a set meant to be empty has a comment). Without
// `running` (`qel check --reload`, which cannot see the server), every set
// is taken to have held entries.
std::optional<std::string> ReloadRefusal(const runtime::Policy& next, const SetFileCounts* running);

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
