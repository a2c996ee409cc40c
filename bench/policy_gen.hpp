// A generator of realistic policies for the benchmarks: directives, globals,
// and listeners with comments, if/else-if chains, member tests, strings and
// list operations. The same seed gives the same policy in qel and, for
// comparisons, the equivalent program in Lua.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::bench {

enum class Dialect { Qel, Lua };

// A policy of at least `targetBytes` bytes.
std::string generatePolicy(std::size_t targetBytes, std::uint32_t seed = 1,
                           Dialect dialect = Dialect::Qel);

// A qel policy of exactly `lines` lines that parses: the whole listeners that
// fit, then comment lines to make up the count.
std::string generatePolicyOfLines(std::size_t lines);

// A policy of at least `lines` lines of rules as an operator writes them, with
// nothing for the checker to find (the generated policies above hold a
// mistake every few lines, by the luck of their random rules).
std::string generatePolicyWithoutMistakes(std::size_t lines);

}  // namespace qel::bench
