// `compile` and `exec`: bytecode files are not supported, and the commands say so.
#include <cstdio>

#include "cmd/qel/commands.hpp"

namespace qel::cmd {

int compileToFile(const std::string&) {
  std::fputs("Compilation to .qbc not fully implemented in this demo\n", stdout);
  return 0;
}

int execFile(const std::string&) {
  std::fputs("Executing .qbc not fully implemented in this demo\n", stdout);
  return 0;
}

}  // namespace qel::cmd
