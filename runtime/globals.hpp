// The global variables that every run reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "stdlib/value.hpp"

namespace qel::runtime {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Filled once at start-up, then only read (by any thread); looked up by view,
// without making a string.
using GlobalsMap = std::unordered_map<std::string, stdlib::Value, TextHash, std::equal_to<>>;

}  // namespace qel::runtime
