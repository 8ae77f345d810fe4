#pragma once
// `kelmora touch`, `tap` (alias `press`) and `swipe`: one finger on one device, through the
// service or in this process, then {"action", "ok", "udid"} printed. `back`: the device
// navigates back through the service, and its answer is printed.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! What the positional values and selector options of `tap` name.
struct TapCommandArgs {
  std::optional<double> x;  //!< x and y are both present or both absent
  std::optional<double> y;
  std::optional<std::size_t> element_index;  //!< 0-based, from "@eN"
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> element_type;
  std::optional<std::string> udid;
  bool operator==(const TapCommandArgs&) const = default;
};

//! With a selector option at most one value, the device id. Otherwise [device id] and a target:
//! two numbers (a point), "@eN" (element N - 1) or words (a label). The first of two or more
//! values is the device id only when it looks like one ("android:…" or 36 hex digits and "-").
error::Result<TapCommandArgs> parse_tap_command_args(const std::vector<std::string>& values,
                                                     const std::optional<std::string>& id,
                                                     const std::optional<std::string>& label,
                                                     const std::optional<std::string>& value,
                                                     const std::optional<std::string>& element_type);

//! The status of the command when it is `touch`, `tap`, `swipe` or `back`, else none.
std::optional<error::Status> run_touch_command(const cli::Cli& cli);

}  // namespace kelmora::commands
