#pragma once
// Where the Unix sockets of the simulated platform live. A socket address holds 107 bytes, so
// no socket may sit under a folder whose length depends on the user (HOME, a device set): each
// lives in the short per-user runtime folder, the workspace record directory
// ($XDG_RUNTIME_DIR/kelmora, else $TMPDIR/kelmora-<uid>), or in /tmp/kelmora-<uid> when the
// path would be too long there. Every folder from that root down is private to the user (0700).
#include <filesystem>

#include "error/result.hpp"

namespace kelmora::paths {

//! The longest path a Unix socket address holds.
inline constexpr std::size_t kMaxSocketPath = 107;

//! The socket `relative` (for example "devices/<UDID>.sock") under the runtime folder.
std::filesystem::path runtime_socket_path(const std::filesystem::path& relative);

//! Creates the private folders of a path `runtime_socket_path` gave, from its root down.
error::Status prepare_runtime_socket(const std::filesystem::path& socket_path);

}  // namespace kelmora::paths
