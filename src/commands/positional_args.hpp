#pragma once
// The trailing positional values of a command whose first value may name the target device:
// whether it does is decided by the number of values alone, never by their shape.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace kelmora::commands {

//! The values trimmed of Unicode white space, the ones left empty dropped, in order.
std::vector<std::string> normalized_positional_values(const std::vector<std::string>& values);

//! After normalisation: one value gives (no device, value); two give (device, value); none fails
//! with "{command} requires {value_label}." and more with "{command} accepts either
//! {value_label} or UDID {value_label}.".
error::Result<std::pair<std::optional<std::string>, std::string>> parse_optional_udid_value_args(
    std::string_view command, const std::vector<std::string>& values, std::string_view value_label);

//! N numbers, after an optional device id (N + 1 values): "{command} accepts either {N} numeric
//! values or UDID plus {N} numeric values." for any other count; then the first value that is
//! not a finite decimal number fails with "{command} expected a finite number, got {value:?}.".
error::Result<std::pair<std::optional<std::string>, std::vector<double>>> parse_optional_udid_f64_args(
    std::string_view command, const std::vector<std::string>& values, std::size_t count);

//! [UDID] or [UDID] CENTER_X CENTER_Y; the centre is read with the rule of the numbers above.
struct UdidAndCenter {
  std::optional<std::string> udid;
  std::optional<double> center_x;
  std::optional<double> center_y;
};
error::Result<UdidAndCenter> parse_optional_udid_point_args(std::string_view command,
                                                           const std::vector<std::string>& values);

//! How `parse_optional_udid_text_args` treats the text value: trimmed like every value, or
//! as written (`type`: its spaces are typed, and a text of only spaces is a text; only an
//! empty value is dropped). The device id is trimmed either way.
enum class TextSpaces { Trim, Keep };

//! The device id and the text of `pasteboard set`-style positionals (trimmed, blanks
//! dropped): with `from_input` at most one value, the device id; else TEXT or UDID TEXT.
error::Result<std::pair<std::optional<std::string>, std::optional<std::string>>> parse_optional_udid_text_args(
    std::string_view command, const std::vector<std::string>& values, bool from_input,
    TextSpaces spaces = TextSpaces::Trim);

}  // namespace kelmora::commands
