// A policy ready to serve: a script parsed, its directives read, its globals
// evaluated and its listeners compiled and prepared. Shared by `qel run` and
// everything that needs the same start-up (reloading, fuzzing).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/listener.hpp"
#include "runtime/vm.hpp"
#include "stdlib/result.hpp"

namespace qel::cmd {

struct Policy {
  std::string port = "8080";  // the last @listen, as written
  std::string typ = "all";    // the last @type, as written
  runtime::GlobalsMap globals;
  std::vector<runtime::Listener> listeners;  // in source order

  Policy() = default;
  Policy(Policy&&) = default;
  Policy& operator=(Policy&&) = default;
  // Globals still held here are dropped with their Lists, cycles included.
  ~Policy() { runtime::ReleaseGlobals(globals); }
};

// Loads the script `text`, or gives the line that start-up prints for the
// first failure ("Parse Error: ..." or "Compile Error in listener ...: ..."),
// without its line feed.
stdlib::Result<Policy, std::string> LoadPolicy(std::string_view text);

}  // namespace qel::cmd
