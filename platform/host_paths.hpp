#pragma once
// Maps the absolute macOS paths KelMora names (tools, frameworks, developer directories) to
// the simulated platform's overlay when it holds them, else to the Linux path itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::platform {

//! The overlay root: KELMORA_PLATFORM_ROOT, else <executable dir>/../share/kelmora/platform.
std::filesystem::path platform_root();

//! `path` inside the overlay when that file exists there, otherwise `path` unchanged.
std::filesystem::path host_path(std::string_view path);

//! A tool the system runs by bare name: the overlay's usr/bin copy when it has one, else the
//! first on the executable search path; none when neither has it.
std::optional<std::string> host_tool(std::string_view name);

}  // namespace kelmora::platform
