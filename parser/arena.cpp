// The arena's blocks: small ones from malloc, large ones on huge pages.
#include "parser/arena.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qel::parser {
namespace {

// Blocks double up to this size, so a large tree needs few of them; from
// there on each is aligned to it and offered to the kernel as one huge page.
// A large tree then costs one page fault per block instead of one per 4 KiB:
// on a virtual machine those faults were a quarter of the front end's time
// (bench/frontend_bench).
constexpr std::size_t kLargeBlock = 2u << 20;

}  // namespace

void Arena::FreeBlock::operator()(std::byte* block) const { std::free(block); }

Arena::~Arena() {
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->destroy(it->object);
}

void* Arena::allocateInNewBlock(std::size_t size, std::size_t align) {
  if (blockSize_ < kLargeBlock) blockSize_ *= 2;
  std::size_t n = std::max(blockSize_, size + align);
  std::byte* block;
  if (n >= kLargeBlock) {
    n = (n + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
    block = static_cast<std::byte*>(std::aligned_alloc(kLargeBlock, n));
#ifdef MADV_HUGEPAGE
    if (block) (void)::madvise(block, n, MADV_HUGEPAGE);  // advice only; may be ignored
#endif
  } else {
    block = static_cast<std::byte*>(std::malloc(n));
  }
  if (!block) throw std::bad_alloc();
  blocks_.emplace_back(block);
  next_ = block;
  left_ = n;
  return allocate(size, align);
}

}  // namespace qel::parser
