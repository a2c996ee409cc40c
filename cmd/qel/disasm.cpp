// `qel disasm`: the bytecode listing of every listener, in source order.
#include <cstdio>

#include "bytecode/disassembler.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/messages.hpp"
#include "cmd/qel/script_file.hpp"
#include "compiler/compiler.hpp"
#include "parser/parser.hpp"

namespace qel::cmd {

int disasm(const std::string& path) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    printLine(messages::ErrorReadingFile(error));
    return 1;
  }
  const auto parsed = parser::ParseSource(*text);
  if (!parsed.ok()) {
    printLine(messages::ParseFailed(parsed.error().Error()));
    return 1;
  }
  for (const parser::ListenerNode& listener : parsed.value()->Listeners) {
    const auto chunk = compiler::CompileListener(listener);
    if (!chunk.ok()) {
      // Listings already printed stay. An error about a set literal, which
      // only a script with sets can meet, goes to standard error.
      const std::string line =
          messages::CompileFailed(listener.Name, compiler::Describe(chunk.error(), *text));
      if (chunk.error().Offset) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", line.c_str());
      } else {
        printLine(line);
      }
      return 1;
    }
    bytecode::DisassembleChunk(*chunk.value(), listener.Name);
  }
  return 0;
}

}  // namespace qel::cmd
