// Where the bytes of a source text stand: the one index of line starts that
// every part of qel finds a line and column through (the checker's findings,
// compile errors, the token list, the language server, the lines of
// compiled code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::lexer {

// Where a byte of a source text stands: line and column, both counted from 1.
// Every byte counts one column (a tab, a carriage return, each byte of a
// multi-byte character); a line feed starts the next line. So the position
// of a byte follows from its offset alone, which is what lets tokens be kept
// without one.
struct Position {
  std::int64_t Line = 0;
  std::int64_t Column = 0;
};

// The line starts of one text, found once (in one pass over it) and then
// searched: each question takes time logarithmic in the number of lines.
// Views the text, which must outlive it. Reading from several threads at
// once is safe.
class LineIndex {
 public:
  // The index of the empty text: one line, starting at 0.
  LineIndex() = default;
  explicit LineIndex(std::string_view source);

  // The position of the byte at `offset`; an offset past the end is the end's.
  Position at(std::size_t offset) const;
  // The line (from 1) of the byte at `offset`, as at(offset).Line.
  std::int64_t lineOf(std::size_t offset) const { return at(offset).Line; }
  // The offset of the first byte of `line` (from 1); the text's size for a
  // line before the first or after the last.
  std::size_t lineStart(std::int64_t line) const;
  // The offset of a position, clamped to the text (line 0 means its end).
  std::size_t offsetOf(std::int64_t line, std::int64_t column) const;
  // How many lines the text has: one more than its line feeds.
  std::size_t lineCount() const { return starts_.size(); }
  // The offset of each line's first byte, in order; the first is 0.
  std::span<const std::size_t> starts() const { return starts_; }
  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  std::vector<std::size_t> starts_{0};
};

}  // namespace qel::lexer
