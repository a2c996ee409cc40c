// A policy ready to serve: the port and label its directives name, its
// evaluated globals and its prepared listeners. Built once by loading a script
// and never changed afterwards, so any number of serving threads may read it
// at once; a reload builds a new one and the backend swaps it in whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/listener.hpp"
#include "runtime/vm.hpp"
#include "sets/sets.hpp"

namespace qel::runtime {

// How each connection's decision is written to standard output (@log).
enum class LogForm { Console, Json };

struct Policy {
  std::string port;  // the last @listen, as written
  std::string typ;   // the last @type, as written
  // The last @proxy: the balancers whose connections begin with a PROXY
  // protocol header naming the client. Null without @proxy: no header is
  // read and every peer is judged as it connects.
  std::shared_ptr<const sets::AddressSet> proxy;
  bool reusePort = false;          // the last @reuseport is `on`
  LogForm log = LogForm::Console;  // the last @log
  GlobalsMap globals;
  std::vector<Listener> listeners;  // in source order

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
