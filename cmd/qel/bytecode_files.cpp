// `compile` and `exec`: bytecode files are not supported, and the commands say so.
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"

namespace qel::cmd {

int compileToFile(const std::string&) {
  printLine(messages::kCompileNotSupported);
  return 0;
}

int execFile(const std::string&) {
  printLine(messages::kExecNotSupported);
  return 0;
}

}  // namespace qel::cmd
