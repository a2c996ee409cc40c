// Bytes as a script: lexer, parser, compiler for every global and listener,
// and the listing of every chunk, into memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytecode/disassembler.hpp"
#include "compiler/compiler.hpp"
#include "lexer/lexer.hpp"
#include "parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = qel::lexer::NewLexer(text).Compile();
  const auto parsed = qel::parser::NewParser(tokens).Parse();
  if (!parsed.ok()) {
    (void)parsed.error().Error();
    return 0;
  }
  for (const auto& g : parsed.value()->Globals) {
    auto chunk = qel::compiler::NewCompiler().Compile(g.Value);
    if (chunk.ok()) (void)qel::bytecode::FormatChunk(*chunk.value(), g.Name);
  }
  for (const auto& l : parsed.value()->Listeners) {
    auto chunk = qel::compiler::CompileListener(l);
    if (chunk.ok()) (void)qel::bytecode::FormatChunk(*chunk.value(), l.Name);
  }
  return 0;
}
