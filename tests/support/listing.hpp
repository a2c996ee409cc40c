// What a policy means, as text: the parse error, or its directives and the
// listing (or compile error) of every global and listener, as the
// disassembler writes them. Two texts with the same meaning give the same.
#pragma once

#include <string>

#include "bytecode/disassembler.hpp"
#include "compiler/compiler.hpp"
#include "parser/parser.hpp"

namespace qel::testing {

inline std::string ListingOf(const parser::ParseResult& parsed) {
  if (!parsed.ok()) return parsed.error().Error();
  std::string out;
  for (const auto& d : parsed.value()->Directives) {
    out.append(d.Key).append(" ").append(d.Value).append("\n");
  }
  for (const auto& g : parsed.value()->Globals) {
    auto chunk = compiler::NewCompiler().Compile(g.Value);
    out += chunk.ok() ? bytecode::FormatChunk(*chunk.value(), g.Name) : chunk.error().Error();
  }
  for (const auto& l : parsed.value()->Listeners) {
    auto chunk = compiler::CompileListener(l);
    out += chunk.ok() ? bytecode::FormatChunk(*chunk.value(), l.Name) : chunk.error().Error();
  }
  return out;
}

}  // namespace qel::testing
