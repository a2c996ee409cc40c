// The single-pass compiler from syntax tree to stack bytecode.
//
// Each listener compiles to a chunk of its own ending in OP_RETURN; jumps hold
// absolute instruction indices. Names stay text operands for the virtual
// machine. Compilation uses no recursion per tree level or per operand, so
// no tree can exhaust the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bytecode/chunk.hpp"
#include "bytecode/opcodes.hpp"
#include "parser/ast.hpp"
#include "stdlib/result.hpp"

namespace qel::lexer {
class LineIndex;
}

namespace qel::compiler {

// The opcode numbers, as the compiler names them.
#define QEL_OPCODE_CONSTANT(name, ...) \
  inline constexpr std::int64_t name = static_cast<std::int64_t>(bytecode::Op::name);
QEL_OPCODES(QEL_OPCODE_CONSTANT)
#undef QEL_OPCODE_CONSTANT

// A compile error: one line of text. Most name no position; those about a
// set literal or a set file carry the byte offset in the source they concern.
struct CompileError {
  std::string Message;
  std::optional<std::uint32_t> Offset = std::nullopt;
  const std::string& Error() const { return Message; }
};

// The error's text, preceded by "line L, col C: " when it carries an offset
// into `source` (columns count bytes from 1).
std::string Describe(const CompileError& error, std::string_view source);

using ChunkRef = std::shared_ptr<bytecode::Chunk>;
using CompileResult = stdlib::Result<ChunkRef, CompileError>;

class Compiler {
 public:
  Compiler();
  // Appends the code of `node` to this compiler's chunk and gives that chunk
  // (the same object every time; no OP_RETURN is added), or the first error.
  // Handing it a ListenerNode, alone or in a ProgramNode, is a programming
  // error that ends the process.
  CompileResult Compile(const parser::Node* node);

 private:
  friend CompileResult CompileListener(const parser::ListenerNode& listener,
                                       const lexer::LineIndex* lines);
  ChunkRef chunk;
};

inline Compiler NewCompiler() { return Compiler(); }

// Whether a binary operator (the text of a BinaryExprNode's Op) compiles to
// an instruction; "-", "*", "/" and "%" parse but do not. The operator's row
// (parser/operators.hpp) says the same, for those that must not depend on
// the compiler.
bool CompilesOperator(std::string_view op);

// A new chunk with the listener's body followed by OP_RETURN, or the first
// error. Given the lines of the source the tree was parsed from, the chunk
// also records the source line of each instruction (bytecode::Chunk::Lines);
// the code is the same either way.
CompileResult CompileListener(const parser::ListenerNode& listener,
                              const lexer::LineIndex* lines = nullptr);

}  // namespace qel::compiler
