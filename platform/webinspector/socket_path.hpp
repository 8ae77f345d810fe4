#pragma once
// Where a booted device's inspector daemon listens. A device directory is too deep for a Unix
// socket address (107 bytes at most), so the socket lives in the user's runtime directory:
//   <runtime>/rwi/<UDID>/com.apple.webinspectord_sim.socket
// where <runtime> is the per-user record directory (paths::workspace_record_dir:
// $XDG_RUNTIME_DIR/kelmora, else $TMPDIR/kelmora-<uid>), or /tmp/kelmora-<uid> when that would
// make the path too long. Every directory from <runtime> down is private to the user (0700).
#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::platform::webinspector {

inline constexpr std::string_view kSocketName = "com.apple.webinspectord_sim.socket";
//! The longest path a Unix socket address holds.
inline constexpr std::size_t kMaxSocketPath = 107;

std::filesystem::path inspector_socket_path(std::string_view udid);

//! Creates the socket's private directories.
error::Status prepare_socket_directory(const std::filesystem::path& socket_path);

}  // namespace kelmora::platform::webinspector
