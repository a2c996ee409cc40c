// What the editor features share: ranges written in the client's units, and
// text for people written as markdown or plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lsp/outline.hpp"
#include "lsp/positions.hpp"
#include "lsp/protocol.hpp"

namespace qel::lsp {

// {"line", "character"}.
Json PositionJson(const Place& place);
// {"start", "end"} of the bytes [begin, end).
Json RangeJson(PlaceFinder& places, std::size_t begin, std::size_t end);
// The range of a word of an outline.
Json WordRange(PlaceFinder& places, const Outline& outline, std::size_t word);
// {"uri", "range"} of a word.
Json WordLocation(std::string_view uri, PlaceFinder& places, const Outline& outline,
                  std::size_t word);

// The line (from 1) that the byte at `offset` stands on.
std::size_t LineNumber(std::string_view text, std::size_t offset);

// Text for a person, in the client's MarkupKind: paragraphs one blank line
// apart; code and names set off in markdown, as written in plain text.
class Prose {
 public:
  explicit Prose(MarkupKind kind) : markdown_(kind == MarkupKind::Markdown) {}

  // Starts a new paragraph (a blank line after the last one).
  Prose& Paragraph();
  Prose& Add(std::string_view words);
  Prose& Strong(std::string_view words);
  Prose& Code(std::string_view code);
  // A paragraph of code on lines of its own.
  Prose& Block(std::string_view code);
  // "See "SECTION" in the language guide (docs/language.md)."
  Prose& See(std::string_view section);

  // {"kind", "value"}: a MarkupContent.
  Json Markup() const;
  const std::string& Text() const { return text_; }

 private:
  bool markdown_;
  std::string text_;
};

// At most about `bytes` bytes of `text`, cut at a character's start and
// marked with "…" when cut.
std::string Shortened(std::string_view text, std::size_t bytes);

}  // namespace qel::lsp
