// The index of line starts: one memchr pass to build, a binary search per
// question.
#include "lexer/line_index.hpp"

#include <algorithm>
#include <cstring>

namespace qel::lexer {

LineIndex::LineIndex(std::string_view source) : source_(source) {
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  for (const char* p = begin;
       p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
    ++p;
    // `p` is already past the line feed, so this is the next line's start. A text ending in a line
    // feed gets a last, empty line starting at its size.
    starts_.push_back(static_cast<std::size_t>(p - begin));
  }
}

Position LineIndex::at(std::size_t offset) const {
  offset = std::min(offset, source_.size());
  // The last line starting at or before `offset`.
  const auto line = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
  return {static_cast<std::int64_t>(line - starts_.begin()) + 1,
          static_cast<std::int64_t>(offset - *line) + 1};
}

std::size_t LineIndex::lineStart(std::int64_t line) const {
  if (line <= 0 || static_cast<std::size_t>(line) > starts_.size()) return source_.size();
  return starts_[static_cast<std::size_t>(line - 1)];
}

std::size_t LineIndex::offsetOf(std::int64_t line, std::int64_t column) const {
  if (line <= 0 || static_cast<std::size_t>(line) > starts_.size()) return source_.size();
  return std::min(source_.size(), lineStart(line) + static_cast<std::size_t>(
                                                        std::max<std::int64_t>(column - 1, 0)));
}

}  // namespace qel::lexer
