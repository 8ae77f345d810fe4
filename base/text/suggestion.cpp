/*
 * Scores each known word by its edit distance to the typed one and keeps the best.
 */
#include "text/suggestion.hpp"

#include <algorithm>
#include <vector>

namespace kelmora::text {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal string alignment table: two back, one back, this one.
  const std::size_t n = b.size();
  std::vector<std::size_t> before(n + 1), previous(n + 1), row(n + 1);
  // Row zero: building the first `j` bytes of `b` from nothing takes `j` inserts.
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
      // A swap of neighbours costs one edit on top of the table two rows and columns back: `ab` to
      // `ba` gives 0 + 1 instead of two replacements.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // The two swaps shift the rows down by one and leave the oldest as scratch space for the next
    // pass.
    std::swap(before, previous);
    std::swap(previous, row);
  }
  return previous[n];
}

std::optional<std::string> closest_word(std::string_view typed, std::span<const std::string> known,
                                        std::size_t max_edits) {
  std::optional<std::string> best;
  std::size_t best_distance = max_edits + 1;
  for (const std::string& word : known) {
    const std::size_t distance = edit_distance(typed, word);
    if (distance == 0) return std::nullopt;
    // The strict comparison keeps the earlier word on a tie. For a typed `ab`, `cd` at distance 2
    // is refused, since every byte would change.
    if (distance < best_distance && distance < typed.size()) {
      best_distance = distance;
      best = word;
    }
  }
  return best;
}

}  // namespace kelmora::text
