// `qel disasm`: the bytecode listing of every listener, in source order.
#include "bytecode/disassembler.hpp"
#include "cmd/qel/commands.hpp"
#include "cmd/qel/script_file.hpp"
#include "compiler/compiler.hpp"
#include "parser/parser.hpp"

namespace qel::cmd {

int disasm(const std::string& path) {
  std::string error;
  const auto text = readFile(path, error);
  if (!text) {
    print("Error reading file: " + error + "\n");
    return 1;
  }
  const auto parsed = parser::ParseSource(*text);
  if (!parsed.ok()) {
    print("Parse Error: " + parsed.error().Error() + "\n");
    return 1;
  }
  for (const parser::ListenerNode& listener : parsed.value()->Listeners) {
    const auto chunk = compiler::CompileListener(listener);
    if (!chunk.ok()) {
      // Listings already printed stay.
      print("Compile Error in listener " + std::string(listener.Name) + ": " +
            chunk.error().Error() + "\n");
      return 1;
    }
    bytecode::DisassembleChunk(*chunk.value(), listener.Name);
  }
  return 0;
}

}  // namespace qel::cmd
