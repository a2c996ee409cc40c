// A generator of realistic policies for the benchmarks: directives, globals,
// and listeners with comments, if/else-if chains, member tests, strings and
// list operations. Deterministic for a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::bench {

// A qel policy of at least `targetBytes` bytes.
std::string generatePolicy(std::size_t targetBytes, std::uint32_t seed = 1);

}  // namespace qel::bench
