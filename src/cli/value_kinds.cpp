/*
 * Converts the text of an option into a typed value or an `InvalidValue` with the reason. The
 * functions keep no state and share the `Converter` signature, so a reader can be handed any of
 * them. Most of the unsigned integers go through `bounded`, and the finite number builds on
 * `to_number`.
 */
#include "cli/value_kinds.hpp"

#include <cmath>
#include <limits>

#include "cli/value_parsers.hpp"
#include "env/settings.hpp"
#include "text/utf8.hpp"

namespace kelmora::cli {
namespace {

// Parses in 64 bits and checks the range before narrowing, so the cast loses nothing as long as
// `max` fits in `T`. For `to_u16`, "65536" is refused instead of wrapping round to 0.
template <class T>
error::Result<T, InvalidValue> bounded(std::string_view text, std::uint64_t min, std::uint64_t max) {
  auto value = parse_decimal_in(text, min, max);
  if (!value.ok()) return InvalidValue{value.error()};
  return static_cast<T>(*value);
}

}  // namespace

error::Result<std::string, InvalidValue> to_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return InvalidValue{"invalid UTF-8 was detected"};
  return std::string(text);
}

// Unlike `to_text`, this does not check for UTF-8, so a file name in another encoding gets
// through; only empty text is refused.
error::Result<std::filesystem::path, InvalidValue> to_path(std::string_view text) {
  if (text.empty()) return InvalidValue{"a non-empty value is required"};
  return std::filesystem::path(text);
}

error::Result<std::uint16_t, InvalidValue> to_u16(std::string_view text) {
  return bounded<std::uint16_t>(text, 0, 65535);
}

error::Result<std::uint32_t, InvalidValue> to_u32(std::string_view text) {
  return bounded<std::uint32_t>(text, 0, std::numeric_limits<std::uint32_t>::max());
}

error::Result<std::uint64_t, InvalidValue> to_u64(std::string_view text) {
  return bounded<std::uint64_t>(text, 0, std::numeric_limits<std::uint64_t>::max());
}

error::Result<std::size_t, InvalidValue> to_size(std::string_view text) {
  return bounded<std::size_t>(text, 0, std::numeric_limits<std::size_t>::max());
}

// Does not use `bounded`, whose limits are unsigned and could not express the negative minimum.
error::Result<std::int32_t, InvalidValue> to_i32(std::string_view text) {
  auto value = parse_signed_decimal_in(text, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
  if (!value.ok()) return InvalidValue{value.error()};
  return static_cast<std::int32_t>(*value);
}

error::Result<double, InvalidValue> to_number(std::string_view text) {
  if (auto value = parse_float(text)) return *value;
  return InvalidValue{"invalid float literal"};
}

// The success test must come first, since a failed result holds no number to examine. "inf" parses
// and is then refused as not finite, while "abc" keeps the reason given by `to_number`.
error::Result<double, InvalidValue> to_finite_number(std::string_view text) {
  auto value = to_number(text);
  if (value.ok() && !std::isfinite(*value)) return InvalidValue{"the number must be finite"};
  return value;
}

error::Result<double, InvalidValue> to_seconds(std::string_view text) {
  auto value = parse_seconds_arg(text);
  if (!value.ok()) return InvalidValue{value.error()};
  return *value;
}

error::Result<std::pair<double, double>, InvalidValue> to_point(std::string_view text) {
  auto value = parse_point_arg(text);
  if (!value.ok()) return InvalidValue{value.error()};
  return *value;
}

// Both limits are accepted: "15" and "240" pass, "14" and "241" do not.
error::Result<std::uint32_t, InvalidValue> to_local_stream_fps(std::string_view text) {
  return bounded<std::uint32_t>(text, 15, 240);
}

error::Result<net::IpAddress, InvalidValue> to_ip_address(std::string_view text) {
  if (auto address = net::IpAddress::parse(text)) return *address;
  return InvalidValue{"not an IPv4 or IPv6 address"};
}

}  // namespace kelmora::cli
