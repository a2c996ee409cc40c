// "Did you mean": the word a slip of the keyboard most likely stood for.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace qel::checker {

// The candidate nearest to `word`: one equal to it but for letter case, else
// one at most two edits away (a letter added, removed, changed, or two
// neighbours swapped; one edit for words of four letters or fewer, none for
// words shorter than three). Empty when none is near, or when `word` is
// itself a candidate.
std::string_view Nearest(std::string_view word, std::span<const std::string_view> candidates);
std::string_view Nearest(std::string_view word, std::initializer_list<std::string_view> candidates);

}  // namespace qel::checker
