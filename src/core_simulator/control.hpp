#pragma once
// Starting, restarting and shutting down the per-user CoreSimulator service from the command
// line, through `xcrun simctl` and `killall`.
#include <array>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process/run.hpp"

namespace kelmora::core_simulator {

inline constexpr std::string_view kServiceName = "com.apple.CoreSimulator.CoreSimulatorService";

//! Each prints {"action", "ok", "service"} on success.
error::Status start();
error::Status restart();
error::Status shutdown();

//! `xcrun` with the three arguments; its output, "run xcrun" when it cannot start, or
//! "xcrun a b c failed: {detail}".
error::Result<process::Output> run_xcrun(const std::array<std::string, 3>& args);
//! `killall -TERM` of the service; "No matching processes" on its standard error is success.
error::Status stop_service();
//! "{label} failed: {detail}": the trimmed standard error, else the trimmed standard output,
//! else "exit status " and the exit status text.
error::Error bail_with_output(std::string_view label, const process::Output& output);
void print_status(std::string_view action);

}  // namespace kelmora::core_simulator
