#include "platform/webinspector/socket_path.hpp"

#include <unistd.h>

#include <string>

#include "paths/private_dir.hpp"
#include "paths/state_dirs.hpp"

namespace kelmora::platform::webinspector {
namespace fs = std::filesystem;

namespace {
fs::path socket_under(const fs::path& runtime, std::string_view udid) {
  return runtime / "rwi" / std::string(udid) / std::string(kSocketName);
}
}  // namespace

fs::path inspector_socket_path(std::string_view udid) {
  fs::path path = socket_under(paths::workspace_record_dir(), udid);
  if (path.native().size() <= kMaxSocketPath) return path;
  return socket_under(fs::path("/tmp") / ("kelmora-" + std::to_string(::geteuid())), udid);
}

error::Status prepare_socket_directory(const fs::path& socket_path) {
  const fs::path device = socket_path.parent_path(), sockets = device.parent_path(), runtime = sockets.parent_path();
  for (const auto& dir : {runtime, sockets, device}) KELMORA_TRY(paths::ensure_private_dir(dir));
  return {};
}

}  // namespace kelmora::platform::webinspector
