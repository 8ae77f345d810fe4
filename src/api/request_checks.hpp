#pragma once
// Checks and clean-ups of request values that several routes share.
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::api::routes {

//! A request value that the simulator tool would read as an option ("-" first) is refused with
//! `BadRequest`; none when it is acceptable.
std::optional<error::AppError> refuse_option_like(std::string_view what, std::string_view value);

//! `text` without leading and trailing Unicode white space; absent when nothing is left.
std::optional<std::string> trimmed_optional_string(const std::optional<std::string>& text);

}  // namespace kelmora::api::routes
