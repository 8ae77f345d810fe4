/*
 * Chooses a socket path short enough for a Unix address and creates its private folders. Both
 * functions rely on the same two roots, so a path from the first is recognized by the second.
 */
#include "paths/runtime_sockets.hpp"

#include <unistd.h>

#include <string>

#include "paths/private_dir.hpp"
#include "paths/state_dirs.hpp"

namespace kelmora::paths {
namespace fs = std::filesystem;

namespace {
fs::path short_root() { return fs::path("/tmp") / ("kelmora-" + std::to_string(::geteuid())); }
}  // namespace

fs::path runtime_socket_path(const fs::path& relative) {
  fs::path path = workspace_record_dir() / relative;
  if (path.native().size() <= kMaxSocketPath) return path;
  return short_root() / relative;
}

error::Status prepare_runtime_socket(const fs::path& socket_path) {
  for (const fs::path& root : {workspace_record_dir(), short_root()}) {
    const fs::path relative = socket_path.parent_path().lexically_relative(root);
    // An empty or ".." result means the socket lies outside this root, so the next is tried.
    if (relative.empty() || *relative.begin() == "..") continue;
    fs::path dir = root;
    KELMORA_TRY(ensure_private_dir(dir));
    for (const auto& part : relative) {
      // A socket directly in the root gives ".".
      if (part == ".") continue;
      dir /= part;
      KELMORA_TRY(ensure_private_dir(dir));
    }
    return {};
  }
  return error::Error("socket " + socket_path.string() + " is outside the runtime folder");
}

}  // namespace kelmora::paths
