#pragma once
// The kinds of value the tree's options take, each read from the option's text. A refusal
// carries the reason; the reader adds the offending text and the option.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "cli/value_sets.hpp"
#include "error/result.hpp"
#include "net/ip_address.hpp"

namespace kelmora::cli {

struct InvalidValue {
  std::string reason;
};

template <class T>
using Converter = error::Result<T, InvalidValue> (*)(std::string_view);

//! Any UTF-8 text.
error::Result<std::string, InvalidValue> to_text(std::string_view text);
//! A file path, unchanged; never empty.
error::Result<std::filesystem::path, InvalidValue> to_path(std::string_view text);
//! Unsigned 16-bit, strict decimal.
error::Result<std::uint16_t, InvalidValue> to_u16(std::string_view text);
//! Unsigned 32-bit, strict decimal.
error::Result<std::uint32_t, InvalidValue> to_u32(std::string_view text);
//! Unsigned 64-bit, strict decimal.
error::Result<std::uint64_t, InvalidValue> to_u64(std::string_view text);
//! The platform's size type, strict decimal.
error::Result<std::size_t, InvalidValue> to_size(std::string_view text);
//! Signed 32-bit, strict decimal with an optional sign.
error::Result<std::int32_t, InvalidValue> to_i32(std::string_view text);
//! A 64-bit float in standard decimal syntax; "inf" and "nan" included.
error::Result<double, InvalidValue> to_number(std::string_view text);
//! `to_number`, finite only.
error::Result<double, InvalidValue> to_finite_number(std::string_view text);
//! Seconds by `parse_seconds_arg`.
error::Result<double, InvalidValue> to_seconds(std::string_view text);
//! A point by `parse_point_arg`.
error::Result<std::pair<double, double>, InvalidValue> to_point(std::string_view text);
//! Unsigned 32-bit, strict decimal, 15 to 240.
error::Result<std::uint32_t, InvalidValue> to_local_stream_fps(std::string_view text);
//! IPv4 or IPv6 address in standard text form; host names are refused.
error::Result<net::IpAddress, InvalidValue> to_ip_address(std::string_view text);

//! A member of a value set by its name or alias, exactly.
template <class E>
error::Result<E, InvalidValue> to_member(std::string_view text) {
  if (auto value = match_value<E>(text)) return *value;
  return InvalidValue{"possible values: " + possible_names<E>()};
}

}  // namespace kelmora::cli
