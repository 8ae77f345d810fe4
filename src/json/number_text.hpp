#pragma once
// Small facts about number tokens that the tokenizer has already accepted.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelmora::json {

//! Offset just after the number that starts at `offset` (optional "-", integer part, optional
//! fraction, optional exponent).
std::size_t number_end(std::string_view text, std::size_t offset);

//! Whether a well-formed number token, read as a double, stays finite.
bool is_finite_number(std::string_view token);

//! A double as the shortest text that reads back to it, in plain decimal notation (no
//! exponent), with ".0" added when there is no fraction: 1.5, 100000000000000000000.0, -0.0.
std::string float_text(double value);

}  // namespace kelmora::json
