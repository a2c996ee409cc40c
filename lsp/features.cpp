// Ranges and prose for the editor features.
#include "lsp/features.hpp"

#include <algorithm>

#include "lexer/line_index.hpp"

namespace qel::lsp {
namespace {

// The longest run of backticks in `text`.
std::size_t longestBacktickRun(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace

Json PositionJson(const Place& place) {
  return {{"line", place.line}, {"character", place.character}};
}

Json RangeJson(PlaceFinder& places, std::size_t begin, std::size_t end) {
  return {{"start", PositionJson(places.At(begin))}, {"end", PositionJson(places.At(end))}};
}

Json WordRange(PlaceFinder& places, const Outline& outline, std::size_t word) {
  return RangeJson(places, outline.words[word].begin, outline.words[word].end);
}

Json WordLocation(std::string_view uri, PlaceFinder& places, const Outline& outline,
                  std::size_t word) {
  return {{"uri", uri}, {"range", WordRange(places, outline, word)}};
}

std::size_t LineNumber(std::string_view text, std::size_t offset) {
  return static_cast<std::size_t>(lexer::LineIndex(text).lineOf(offset));
}

Prose& Prose::Paragraph() {
  if (!text_.empty()) text_ += "\n\n";
  return *this;
}

Prose& Prose::Add(std::string_view words) {
  text_ += words;
  return *this;
}

Prose& Prose::Strong(std::string_view words) {
  if (!markdown_) return Add(words);
  text_ += "**";
  text_ += words;
  text_ += "**";
  return *this;
}

// A code span fenced by more backticks than the code holds in a row, with
// a blank inside when the code starts or ends with one.
Prose& Prose::Code(std::string_view code) {
  if (!markdown_) return Add(code);
  const std::string fence(longestBacktickRun(code) + 1, '`');
  const bool pad = !code.empty() && (code.front() == '`' || code.back() == '`');
  text_ += fence;
  if (pad) text_ += ' ';
  text_ += code;
  if (pad) text_ += ' ';
  text_ += fence;
  return *this;
}

Prose& Prose::Block(std::string_view code) {
  Paragraph();
  if (!markdown_) return Add(code);
  const std::string fence(std::max<std::size_t>(3, longestBacktickRun(code) + 1), '`');
  text_ += fence + "qel\n";
  text_ += code;
  text_ += "\n" + fence;
  return *this;
}

Prose& Prose::See(std::string_view section) {
  Paragraph();
  text_ += "See \"";
  text_ += section;
  text_ += "\" in the language guide (docs/language.md).";
  return *this;
}

Json Prose::Markup() const {
  return {{"kind", markdown_ ? "markdown" : "plaintext"}, {"value", text_}};
}

std::string Shortened(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t cut = bytes;
  // Back to a character's start: not in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace qel::lsp
