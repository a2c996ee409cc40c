// Entry point of the qel executable: picks the command named on the command
// line. Everything after the file path is ignored.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"

namespace {

int selectCommand(int argc, char** argv) {
  using namespace qel::cmd;
  if (argc < 2) {
    printLine(messages::kUsage);
    return 1;
  }
  const std::string command = argv[1];
  if (command == "lsp") return lsp();
  // The file is required before the command word is checked, so an unknown
  // word without a file gets this message.
  if (argc < 3) {
    printLine(messages::kMissingFile);
    return 1;
  }
  const std::string path = argv[2];
  if (command == "run") return run(path);
  if (command == "compile") return compileToFile(path);
  if (command == "exec") return execFile(path);
  if (command == "disasm") return disasm(path);
  printLine(messages::UnknownCommand(command));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A failure no command reports itself, such as running out of memory on a
  // huge script, still ends with one line and status 1, never a crash.
  try {
    return selectCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    qel::cmd::printLine(qel::cmd::messages::kOutOfMemory);
  } catch (const std::exception& e) {
    qel::cmd::printLine(qel::cmd::messages::FatalError(e.what()));
  }
  return 1;
}
