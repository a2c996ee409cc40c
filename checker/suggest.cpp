#include "checker/suggest.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qel::checker {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Edits between a and b, neighbours swapped counting one (optimal string
// alignment), or more than `limit` as soon as that is certain (or for texts
// too long to be names).
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit) {
  constexpr std::size_t kLongest = 64;  // no name that long is a slip of the keyboard
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit || n > kLongest || m > kLongest) return limit + 1;
  std::array<std::size_t, kLongest + 1> rows[3];
  std::size_t* before = rows[0].data();
  std::size_t* prev = rows[1].data();
  std::size_t* row = rows[2].data();
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
      best = std::min(best, row[j]);
    }
    if (best > limit) return limit + 1;
    std::size_t* oldest = before;
    before = prev;
    prev = row;
    row = oldest;
  }
  return prev[m];
}

}  // namespace

std::string_view Nearest(std::string_view word, std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (c == word) return {};
  }
  for (std::string_view c : candidates) {
    if (equalIgnoringCase(c, word)) return c;
  }
  // A name of one or two letters is near every other short name.
  if (word.size() < 3) return {};
  const std::size_t limit = word.size() <= 4 ? 1 : 2;
  std::string_view nearest;
  std::size_t best = limit + 1;
  for (std::string_view c : candidates) {
    const std::size_t d = distance(word, c, limit);
    if (d < best) {
      best = d;
      nearest = c;
    }
  }
  return nearest;
}

std::string_view Nearest(std::string_view word,
                         std::initializer_list<std::string_view> candidates) {
  return Nearest(word, std::span<const std::string_view>(candidates.begin(), candidates.size()));
}

}  // namespace qel::checker
