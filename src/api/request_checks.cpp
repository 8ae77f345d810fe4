/*
 * Small helpers for request values: one returns an error for a refused value, the other turns
 * blank text into an absent value.
 */
#include "api/request_checks.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

std::optional<error::AppError> refuse_option_like(std::string_view what, std::string_view value) {
  // The empty test comes first because front() needs at least one character.
  if (!value.empty() && value.front() == '-')
    return error::AppError::bad_request(std::string(what) + " must not begin with \"-\": " + std::string(value));
  return std::nullopt;
}

std::optional<std::string> trimmed_optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = text::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kelmora::api::routes
