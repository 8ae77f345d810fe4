#pragma once
// The strict reader: exactly one JSON value with only space, tab, line feed and carriage
// return around it, at most 128 nested arrays and objects, no byte order mark, and every
// fault reported as "<what> at line L column C".
#include <cstddef>
#include <string_view>

#include "error/result.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kelmora::json {

inline constexpr std::size_t max_nesting = 128;

//! The document's value, or a syntax error.
error::Result<Value, ReadError> parse(std::string_view text);

}  // namespace kelmora::json
