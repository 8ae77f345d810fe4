#pragma once
// The answers for a device that is not there or not booted, with the command to run next: the
// service's device check and the command line's in-process roads give the same words.
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

//! `NotFound` "Unknown device <id>. Run `kelmora list` to see the available devices."
error::AppError unknown_device_error(std::string_view id);
//! `Conflict` "Device "<name>" (<id>) is <state>: boot it first with `kelmora boot <id>`."
error::AppError device_not_booted_error(std::string_view name, std::string_view id, std::string_view state);

}  // namespace kelmora::native::bridge
