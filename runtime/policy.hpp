// A policy ready to serve: the port and label its directives name, its
// evaluated globals and its prepared listeners. Built once by loading a script
// and never changed afterwards, so any number of serving threads may read it
// at once; a reload builds a new one and the backend swaps it in whole.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directives/directives.hpp"
#include "relay/route.hpp"
#include "runtime/listener.hpp"
#include "runtime/vm.hpp"
#include "sets/endpoint.hpp"
#include "sets/sets.hpp"

namespace qel::runtime {

// How each connection's decision is written to standard output (@log).
using directives::LogForm;

// What its directives say (port, type, proxy, reusePort, log, metrics: see
// directives/directives.hpp) is the policy's own: a new directive's value
// reaches every user of the policy without a line here.
struct Policy : directives::Values {
  // With @upstream: where accepted connections are relayed, its names
  // resolved when the policy was loaded; null: they get the banner.
  std::shared_ptr<const relay::Route> route;
  GlobalsMap globals;
  std::vector<Listener> listeners;  // in source order
  // The sets the globals hold or that `in` reads from them (a set file, a
  // text read as a set literal), by global name in name order, with the
  // entries each was built from.
  std::vector<std::pair<std::string, std::size_t>> setSizes;
  // The sets read from files (`global NAME = new AddressSet('FILE')`), in
  // script order, for the lines that count their entries at start-up and
  // at every reload, and for a reload's refusal of a file emptied by
  // accident.
  struct SetFile {
    std::string global;
    std::string path;  // as it was opened
    std::size_t entries = 0;
    bool blank = false;  // no entry and no comment: see sets::SetFileContents
  };
  std::vector<SetFile> setFiles;

  Policy() = default;
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;
  // When the last holder lets go, no run can reach the globals any more: the
  // Lists they hold are emptied, so Lists that refer to each other or to
  // themselves are freed too.
  ~Policy() { ReleaseGlobals(globals); }
};

using PolicyRef = std::shared_ptr<const Policy>;

}  // namespace qel::runtime
