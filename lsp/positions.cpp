// Counting a line's characters in the client's units, and back.
#include "lsp/positions.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "lsp/json_writer.hpp"

namespace qel::lsp {
namespace {

// Marks of a ColumnCounter are this many bytes apart: counting from one
// reads at most that much, and a piece no longer is counted directly.
constexpr std::size_t kStride = 1024;

// One character of a text in UTF-16: its bytes and its code units.
struct Character {
  std::size_t bytes;
  std::int64_t units;
};

// The character that starts at text[at]: a well-formed UTF-8 sequence, or
// else the one byte there, which counts as U+FFFD, the next byte starting a
// character of its own. A sequence cut short by the end of `text` is thus
// that many such bytes.
Character characterAt(std::string_view text, std::size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0x80) return {1, 1};
  const std::size_t length = Utf8SequenceAt(text, at);
  if (length == 0) return {1, 1};
  return {length, length == 4 ? 2 : 1};
}

}  // namespace

std::string_view LineAt(std::string_view text, std::int64_t line) {
  std::size_t start = 0;
  for (std::int64_t n = 0; n < line; ++n) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  return text.substr(start, text.find('\n', start) - start);
}

std::int64_t Characters(std::string_view piece, PositionEncoding encoding) {
  if (encoding == PositionEncoding::Utf8) return static_cast<std::int64_t>(piece.size());
  // ASCII, as policies mostly are, is one unit a byte: counted 8 bytes at a time.
  std::size_t ascii = 0;
  for (; ascii + 8 <= piece.size(); ascii += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, piece.data() + ascii, 8);
    if (eight & 0x8080808080808080u) break;
  }
  std::int64_t units = static_cast<std::int64_t>(ascii);
  for (std::size_t at = ascii; at < piece.size();) {
    const Character c = characterAt(piece, at);
    at += c.bytes;
    units += c.units;
  }
  return units;
}

std::size_t ByteColumn(std::string_view line, std::int64_t character, PositionEncoding encoding) {
  if (character <= 0) return 0;
  if (encoding == PositionEncoding::Utf8) {
    return std::min(line.size(), static_cast<std::size_t>(character));
  }
  std::size_t at = 0;
  for (std::int64_t units = 0; at < line.size() && units < character;) {
    const Character c = characterAt(line, at);
    if (units + c.units > character) break;  // inside this character: its start
    at += c.bytes;
    units += c.units;
  }
  return at;
}

std::size_t OffsetAt(std::string_view text, std::int64_t line, std::int64_t character,
                     PositionEncoding encoding) {
  if (line < 0) return 0;
  std::size_t start = 0;
  for (std::int64_t n = 0; n < line; ++n) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return text.size();
    start = feed + 1;
  }
  const std::size_t feed = text.find('\n', start);
  const std::string_view lineText =
      text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
  return start + ByteColumn(lineText, character, encoding);
}

PlaceFinder::PlaceFinder(std::string_view text, PositionEncoding encoding)
    : text_(text), columns_(text, encoding), lines_(text) {}

Place PlaceFinder::At(std::size_t offset) {
  offset = std::min(offset, text_.size());
  const std::span<const std::size_t> starts = lines_.starts();
  const auto past = [&](std::size_t line) {
    return line + 1 < starts.size() && starts[line + 1] <= offset;
  };
  // A few lines on from the last, stepped; anything farther, searched.
  std::size_t from = 0;
  if (offset >= starts[line_]) {
    for (int step = 0; step < 8 && past(line_); ++step) ++line_;
    from = line_;
  }
  if (offset < starts[line_] || past(line_)) {
    const auto after =
        std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(from), starts.end(), offset);
    line_ = static_cast<std::size_t>(after - starts.begin()) - 1;
  }
  return {static_cast<std::int64_t>(line_), columns_.Between(starts[line_], offset)};
}

std::int64_t ColumnCounter::before(std::size_t offset) {
  if (marks_.empty()) {
    marks_.reserve(text_.size() / kStride + 1);
    std::int64_t units = 0;
    for (std::size_t at = 0; at < text_.size();) {
      // A character is at most 4 bytes: each stride gets exactly one mark.
      if (at >= marks_.size() * kStride) marks_.push_back({at, units});
      const Character c = characterAt(text_, at);
      at += c.bytes;
      units += c.units;
    }
  }
  std::size_t k = std::min(offset / kStride, marks_.size() - 1);
  if (marks_[k].offset > offset) --k;  // the mark of offset's stride lies past it
  const Mark& mark = marks_[k];
  return mark.units +
         Characters(text_.substr(mark.offset, offset - mark.offset), PositionEncoding::Utf16);
}

std::int64_t ColumnCounter::Between(std::size_t lineStart, std::size_t offset) {
  const std::string_view piece = text_.substr(lineStart, offset - lineStart);
  if (encoding_ == PositionEncoding::Utf8 || piece.size() <= kStride) {
    return Characters(piece, encoding_);
  }
  // Both counts agree up to lineStart, where a line feed ended a character.
  return before(offset) - before(lineStart);
}

}  // namespace qel::lsp
