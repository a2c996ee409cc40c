// Columns as the client counts them. The parser and the checker count bytes;
// a client counts the characters of a line in the position encoding agreed at
// "initialize": bytes (UTF-8 code units), or UTF-16 code units, the
// protocol's default. Every column the server writes or reads is converted
// here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lexer/line_index.hpp"

namespace qel::lsp {

enum class PositionEncoding : std::uint8_t {
  Utf8,   // bytes, as the parser counts; also for a client that negotiated nothing
  Utf16,  // UTF-16 code units: two for a character past U+FFFF, one for any
          // other and one for each byte that is not part of well-formed UTF-8
          // (it stands for U+FFFD)
};

// Line `line` (from 0) of `text`, without its line feed; empty past the end.
std::string_view LineAt(std::string_view text, std::int64_t line);

// How many characters `piece`, a line from its start up to a position, holds.
std::int64_t Characters(std::string_view piece, PositionEncoding encoding);

// The inverse: how many bytes of `line` (without its line feed) come before
// `character`. A character past the end of the line gives its end, a negative
// one 0, and one that falls inside a character (between the two halves of a
// surrogate pair) that character's start.
std::size_t ByteColumn(std::string_view line, std::int64_t character, PositionEncoding encoding);

// The byte offset in `text` of the position `line`:`character` in the
// client's units, clamped into the text: a line past the last is the end of
// the text, a character past the end of its line the line's end, a negative
// line or character the start of the text or of the line.
std::size_t OffsetAt(std::string_view text, std::int64_t line, std::int64_t character,
                     PositionEncoding encoding);

// A position in the client's units.
struct Place {
  std::int64_t line = 0;       // from 0
  std::int64_t character = 0;  // in the client's units
};

// Characters for many positions in one text, each counted in a time that does
// not depend on its line's length: a document may be one long line with
// thousands of findings. Not thread-safe.
class ColumnCounter {
 public:
  // `text` must outlive the counter.
  ColumnCounter(std::string_view text, PositionEncoding encoding)
      : text_(text), encoding_(encoding) {}

  // Characters(text[lineStart, offset)). `lineStart` is 0 or just after a
  // line feed, and lineStart <= offset <= text.size().
  std::int64_t Between(std::size_t lineStart, std::size_t offset);

 private:
  // Characters from the start of the text to `offset`, the piece counted as
  // Characters counts it.
  std::int64_t before(std::size_t offset);

  struct Mark {
    std::size_t offset;  // where a character starts
    std::int64_t units;  // characters before it
  };
  std::string_view text_;
  PositionEncoding encoding_;
  // One mark every kStride bytes (at the first character that starts at or
  // after a multiple of it), made when a long line first needs them.
  std::vector<Mark> marks_;
};

// Positions of byte offsets of one text, in any order, each found in a time
// that does not depend on its line's length: a binary search over the line
// starts, or a few steps on from the last offset's line. Offsets past the
// text are its end. Not thread-safe.
class PlaceFinder {
 public:
  // `text` must outlive the finder.
  PlaceFinder(std::string_view text, PositionEncoding encoding);

  Place At(std::size_t offset);
  // The position just after the text's last byte.
  Place End() { return At(text_.size()); }

 private:
  std::string_view text_;
  ColumnCounter columns_;
  lexer::LineIndex lines_;
  std::size_t line_ = 0;  // the line of the last offset found (from 0)
};

}  // namespace qel::lsp
