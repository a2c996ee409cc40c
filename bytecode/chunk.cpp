#include "bytecode/chunk.hpp"

namespace qel::bytecode {

void Chunk::Write(std::int64_t op, stdlib::Value operand) {
  Code.push_back(Instruction{op, std::move(operand)});
}

std::int64_t Chunk::AddConstant(stdlib::Value val) {
  Constants.push_back(std::move(val));
  return static_cast<std::int64_t>(Constants.size()) - 1;
}

std::shared_ptr<Chunk> NewChunk() { return std::make_shared<Chunk>(); }

}  // namespace qel::bytecode
