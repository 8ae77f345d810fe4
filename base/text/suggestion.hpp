#pragma once
// "Did you mean …?": the known word closest to a mistyped one.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelmora::text {

//! Edits (insert, delete or replace one byte, or swap two neighbours) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

//! The word of `known` fewest edits from `typed`, when that is at most `max_edits` and fewer
//! than `typed` has bytes (so a short word is not matched to anything); of equals, the first
//! in `known`. None for an exact match: that is no typo.
std::optional<std::string> closest_word(std::string_view typed, std::span<const std::string> known,
                                        std::size_t max_edits = 2);

}  // namespace kelmora::text
