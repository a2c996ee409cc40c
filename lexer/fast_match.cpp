// The token table applied without the regex engine: the same rows, the same
// leftmost-first choice, decided by the first byte. Reserved words are read
// out of the table's own patterns, so adding a word there needs no change here.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lexer/lexer.hpp"
#include "lexer/rows.hpp"

namespace qel::lexer {
namespace {

// \w of the table: ASCII letters, digits and underscore.
constexpr std::array<bool, 256> makeWordTable() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = true;
  return t;
}
constexpr std::array<bool, 256> kWord = makeWordTable();

inline bool isWord(unsigned char c) { return kWord[c]; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isWordStart(unsigned char c) { return isWord(c) && !isDigit(c); }

// Word -> row for the reserved words. A small open-addressing table keyed by
// length and first and last byte: cheaper than a general hash for the few
// dozen short words there are.
class WordRows {
 public:
  WordRows() {
    for (const ReservedWord& w : ReservedWords()) insert(w.Word, w.Row);
  }

  int rowOf(std::string_view word) const {
    for (std::size_t i = slotOf(word);; i = (i + 1) % kSlots) {
      const Entry& e = slots_[i];
      if (e.row < 0) return rows::kIdent;
      if (e.word == word) return e.row;
    }
  }

 private:
  static constexpr std::size_t kSlots = 256;  // a power of two, well above the word count
  struct Entry {
    std::string_view word;
    int row = -1;
  };

  static std::size_t slotOf(std::string_view w) {
    return (w.size() * 31 + static_cast<unsigned char>(w.front()) * 7 +
            static_cast<unsigned char>(w.back())) %
           kSlots;
  }
  void insert(std::string_view word, int row) {
    for (std::size_t i = slotOf(word);; i = (i + 1) % kSlots) {
      if (slots_[i].row < 0) {
        slots_[i] = {word, row};
        return;
      }
      if (slots_[i].word == word) return;  // the first row naming a word wins, as in the table
    }
  }

  std::array<Entry, kSlots> slots_{};
};

const WordRows& wordRows() {
  static const WordRows rows;
  return rows;
}

std::vector<ReservedWord> readReservedWords() {
  const auto& table = tokenDefinitions();
  std::vector<ReservedWord> words;
  for (int row = rows::kFirstWordRow; row <= rows::kLastWordRow; ++row) {
    std::string_view p = table[row].PatternText;
    // Strip "^(" and ")\b"; what is left is the alternation.
    p.remove_prefix(2);
    p.remove_suffix(3);
    while (!p.empty()) {
      const std::size_t bar = p.find('|');
      const std::string_view word = p.substr(0, bar);
      const bool named = std::any_of(words.begin(), words.end(),
                                     [&](const ReservedWord& w) { return w.Word == word; });
      if (!named) words.push_back({word, row, table[row].Mask});
      if (bar == std::string_view::npos) break;
      p.remove_prefix(bar + 1);
    }
  }
  return words;
}

}  // namespace

const std::vector<ReservedWord>& ReservedWords() {
  static const std::vector<ReservedWord> words = readReservedWords();
  return words;
}

RowMatch matchToken(std::string_view rest) {
  const auto* s = reinterpret_cast<const unsigned char*>(rest.data());
  const std::size_t n = rest.size();
  auto at = [&](std::size_t i) -> int { return i < n ? s[i] : -1; };
  const unsigned char c = s[0];

  if (isWordStart(c)) {
    std::size_t len = 1;
    while (len < n && isWord(s[len])) ++len;
    return {wordRows().rowOf(rest.substr(0, len)), len};
  }
  if (isDigit(c)) {
    std::size_t len = 1;
    while (len < n && isDigit(s[len])) ++len;
    if (at(len) == '.' && len + 1 < n && isDigit(s[len + 1])) {
      len += 2;
      while (len < n && isDigit(s[len])) ++len;
    }
    return {rows::kNumber, len};
  }
  switch (c) {
    case '/':
      if (at(1) == '/') {
        const void* nl = std::memchr(s + 2, '\n', n - 2);
        return {rows::kComment,
                nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - s) : n};
      }
      if (at(1) == '=') return {rows::kAssignment, 2};
      return {rows::kArithmetic, 1};
    case '@':
      if (n > 1 && isWordStart(s[1])) {
        std::size_t len = 2;
        while (len < n && isWord(s[len])) ++len;
        return {rows::kDirective, len};
      }
      return {};
    case '\'':
    case '"': {
      // A string may run over lines; without a closing quote no row matches.
      const void* close = std::memchr(s + 1, c, n - 1);
      if (!close) return {};
      std::size_t len = static_cast<std::size_t>(static_cast<const unsigned char*>(close) - s) + 1;
      return {c == '\'' ? rows::kSingleQuoted : rows::kDoubleQuoted, len};
    }
    case '>':
    case '<':
      return {rows::kLogical, at(1) == '=' ? 2u : 1u};
    case '=':
      if (at(1) == '=') return {rows::kLogical, 2};
      return {rows::kAssignment, 1};
    case '!':
      if (at(1) == '=') return {rows::kLogical, 2};
      return {};
    case '+':
    case '-':
      if (at(1) == '=' || at(1) == c) return {rows::kAssignment, 2};
      return {rows::kArithmetic, 1};
    case '*':
    case '%':
      if (at(1) == '=') return {rows::kAssignment, 2};
      return {rows::kArithmetic, 1};
    case '(':
      return {rows::kParenOpen, 1};
    case ')':
      return {rows::kParenClose, 1};
    case '{':
      return {rows::kBraceOpen, 1};
    case '}':
      return {rows::kBraceClose, 1};
    case '[':
      return {rows::kSquareOpen, 1};
    case ']':
      return {rows::kSquareClose, 1};
    case '.':
      return {rows::kDot, 1};
    default:
      return {};
  }
}

}  // namespace qel::lexer
