// A chunk as the compiler fills it, and the line its instructions came from.
#include "bytecode/chunk.hpp"

#include <algorithm>
#include <iterator>

namespace qel::bytecode {

void Chunk::Write(std::int64_t op, stdlib::Value operand) {
  Code.push_back(Instruction{op, std::move(operand)});
}

void Chunk::Write(std::int64_t op, stdlib::Value operand, std::uint32_t line) {
  if (Lines.empty() || Lines.back().line != line) {
    Lines.push_back(LineRun{static_cast<std::uint32_t>(Code.size()), line});
  }
  Write(op, std::move(operand));
}

std::uint32_t Chunk::LineOf(std::int64_t index) const {
  if (index < 0 || static_cast<std::uint64_t>(index) >= Code.size()) return 0;
  // The last run starting at or before `index`.
  const auto after =
      std::upper_bound(Lines.begin(), Lines.end(), static_cast<std::uint64_t>(index),
                       [](std::uint64_t i, const LineRun& run) { return i < run.first; });
  return after == Lines.begin() ? 0 : std::prev(after)->line;
}

std::int64_t Chunk::AddConstant(stdlib::Value val) {
  Constants.push_back(std::move(val));
  return static_cast<std::int64_t>(Constants.size()) - 1;
}

std::shared_ptr<Chunk> NewChunk() { return std::make_shared<Chunk>(); }

}  // namespace qel::bytecode
