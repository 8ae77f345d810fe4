#pragma once
// Where a booted device's inspector daemon listens: in the user's runtime folder
// (paths/runtime_sockets.hpp), as <runtime>/rwi/<UDID>/com.apple.webinspectord_sim.socket.
#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "paths/runtime_sockets.hpp"

namespace kelmora::platform::webinspector {

inline constexpr std::string_view kSocketName = "com.apple.webinspectord_sim.socket";
std::filesystem::path inspector_socket_path(std::string_view udid);

//! Creates the socket's private directories.
error::Status prepare_socket_directory(const std::filesystem::path& socket_path);

}  // namespace kelmora::platform::webinspector
