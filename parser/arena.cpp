#include "parser/arena.hpp"

#include <cstdint>

namespace qel::parser {

Arena::~Arena() {
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->destroy(it->object);
}

void* Arena::allocate(std::size_t size, std::size_t align) {
  auto pad = [&](std::byte* p) {
    return (align - reinterpret_cast<std::uintptr_t>(p) % align) % align;
  };
  if (!next_ || pad(next_) + size > left_) {
    // Blocks double up to 1 MiB, so a large tree needs few of them.
    if (blockSize_ < (1u << 20)) blockSize_ *= 2;
    const std::size_t n = std::max(blockSize_, size + align);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(n));
    next_ = blocks_.back().get();
    left_ = n;
  }
  const std::size_t skip = pad(next_);
  std::byte* p = next_ + skip;
  next_ += skip + size;
  left_ -= skip + size;
  return p;
}

}  // namespace qel::parser
