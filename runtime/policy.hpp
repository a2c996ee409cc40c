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
#include "runtime/listener.hpp"
#include "runtime/vm.hpp"
#include "sets/endpoint.hpp"
#include "sets/sets.hpp"

namespace qel::runtime {

// How each connection's decision is written to standard output (@log).
using directives::LogForm;

struct Policy {
  std::string port;  // the last @listen, as written
  std::string typ;   // the last @type, as written
  // The last @proxy: the balancers whose connections begin with a PROXY
  // protocol header naming the client. Null without @proxy: no header is
  // read and every peer is judged as it connects.
  std::shared_ptr<const sets::AddressSet> proxy;
  bool reusePort = false;          // the last @reuseport is `on`
  LogForm log = LogForm::Console;  // the last @log
  // The last @metrics: where metrics are served over HTTP. None without it.
  std::optional<sets::Endpoint> metrics;
  GlobalsMap globals;
  std::vector<Listener> listeners;  // in source order
  // The sets the globals hold or that `in` reads from them (a set file, a
  // text read as a set literal), by global name in name order, with the
  // entries each was built from.
  std::vector<std::pair<std::string, std::size_t>> setSizes;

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
