// Loading a policy: a script's text parsed, its directives read, its globals
// evaluated and its listeners compiled and prepared, into one immutable
// runtime::Policy. The one way a policy is built, at start-up and at every
// reload alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/checker.hpp"
#include "runtime/policy.hpp"
#include "stdlib/result.hpp"

namespace qel::policy {

// Why a script did not load: the first problem met, as its stage found it.
struct LoadError {
  // Directive: a directive's value that cannot be served (@reuseport yes,
  // @log xml, @metrics localhost:9109);
  // a malformed @proxy set is a Set error with `directive` naming it.
  enum class Stage { Parse, Compile, Set, Directive };
  Stage stage;
  std::string listener;  // Compile: the listener that did not compile
  // The parse error's full text, the compile error's (with "line L, col C: "
  // before it when it points into the script), or for a set, why the set of
  // global `global` did not read.
  std::string message;
  std::string global = {};  // Set: the global whose set did not read
  // Whether the error is about a set (a set literal, a set file, a global's
  // set text): errors no script without sets can meet.
  bool aboutSets() const { return stage == Stage::Set || offset.has_value(); }
  // Errors that only scripts written since sets can meet go to standard
  // error at start-up; the older ones keep standard output.
  bool onStandardError() const { return aboutSets() || stage == Stage::Directive; }
  std::optional<std::uint32_t> offset = std::nullopt;  // Compile: where in the script, if known
  // Set, Directive: the directive ("@proxy") whose value did not read, in
  // place of a global.
  std::string directive = {};
};

struct Loaded {
  runtime::PolicyRef policy;
  checker::Report findings;  // empty unless LoadOptions::check
};

struct LoadOptions {
  // Also run the checker on the script (it parses on its own, with
  // positions, before the policy is built).
  bool check = false;
  // Where a set file named by a relative path is found: the script's folder.
  // Empty: the working directory.
  std::string folder = {};
};

using LoadResult = stdlib::Result<Loaded, LoadError>;

// Loads the script `text`, or gives the first error. The directives' last
// value of each key wins, used as written; a directive without a value in the
// script takes its default. Each global is evaluated on its own, in a VM that
// sees no other global, and bound to the value at the bottom of its stack; a
// global whose expression does not compile stays unbound (the checker reports
// it).
//
// Sets are read here, once: a global `new AddressSet('file')` is bound to the
// set its file holds, and a global bound to a text that some `in` tests is
// read as a set literal (the global keeps its text for every other use). A
// set file that cannot be read, or a text that does not read, fails the load
// naming the global. `@proxy` is read as a set literal of addresses, and
// `@reuseport` takes `on` or `off`, `@log` takes `console` or `json`,
// `@metrics` an address and port (sets/endpoint.hpp, quoted or not); any
// other value fails the load naming the directive. Each value is read by its
// row of directives/directives.hpp. Thread-safe: any number of loads may run at
// once.
LoadResult LoadPolicy(std::string_view text, LoadOptions options = {});

}  // namespace qel::policy
