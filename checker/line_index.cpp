// Lines and columns of a source text's bytes.
#include "checker/checker.hpp"

#include <algorithm>

namespace qel::checker {

LineIndex::LineIndex(std::string_view source) : source_(source), starts_{0} {
  for (std::size_t i = source.find('\n'); i != std::string_view::npos;
       i = source.find('\n', i + 1)) {
    starts_.push_back(i + 1);
  }
}

lexer::Position LineIndex::at(std::size_t offset) const {
  offset = std::min(offset, source_.size());
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset) - 1;
  return {static_cast<std::int64_t>(it - starts_.begin()) + 1,
          static_cast<std::int64_t>(offset - *it) + 1};
}

std::size_t LineIndex::offsetOf(std::int64_t line, std::int64_t column) const {
  // An unknown line gives the end of the text.
  if (line <= 0 || static_cast<std::size_t>(line) > starts_.size()) return source_.size();
  const std::size_t start = starts_[static_cast<std::size_t>(line - 1)];
  return std::min(source_.size(),
                  start + static_cast<std::size_t>(std::max<std::int64_t>(column - 1, 0)));
}

}  // namespace qel::checker
