#pragma once
// The way an unhealthy service ends: one line on standard error, then an immediate exit with
// the status that asks the supervisor to start the service again. Nothing is cleaned up.
#include <string_view>

namespace kelmora::watchdog {

inline constexpr int restart_exit_status = 75;

//! Writes `line` and a line end to standard error and calls `_exit(75)`. Safe to call from
//! any thread while others keep running.
[[noreturn]] void exit_for_restart(std::string_view line);

}  // namespace kelmora::watchdog
