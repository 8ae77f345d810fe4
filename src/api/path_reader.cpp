/*
 * Reads a named path parameter as a decimal number and returns either the number or a ready 400
 * response that quotes the text received.
 */
#include "api/path_reader.hpp"

#include <fmt/format.h>

#include "text/decimal.hpp"

namespace kelmora::api {

error::Result<std::uint16_t, http::Response> path_u16(const http::Request& request, std::string_view name) {
  // A missing parameter becomes an empty string, so it takes the same path through the parser as
  // one that is present.
  const std::string_view value = request.param(name).value_or("");
  const auto number = text::parse_decimal<std::uint16_t>(value);
  if (!number.ok()) return http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u16`", value));
  return number.value;
}

error::Result<std::int32_t, http::Response> path_i32(const http::Request& request, std::string_view name) {
  const std::string_view value = request.param(name).value_or("");
  const auto number = text::parse_decimal<std::int32_t>(value);
  if (!number.ok()) return http::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i32`", value));
  return number.value;
}

}  // namespace kelmora::api
