#include "parser/arena.hpp"

#include <cstdint>

namespace qel::parser {

Arena::~Arena() {
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->destroy(it->object);
}

void* Arena::allocateInNewBlock(std::size_t size, std::size_t align) {
  // Blocks double up to 1 MiB, so a large tree needs few of them.
  if (blockSize_ < (1u << 20)) blockSize_ *= 2;
  const std::size_t n = std::max(blockSize_, size + align);
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(n));
  next_ = blocks_.back().get();
  left_ = n;
  return allocate(size, align);
}

}  // namespace qel::parser
