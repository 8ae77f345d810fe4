#include "platform/host_paths.hpp"

#include <system_error>

#include "env/settings.hpp"
#include "paths/executable.hpp"

namespace kelmora::platform {

std::filesystem::path platform_root() {
  if (auto root = env::get("KELMORA_PLATFORM_ROOT"); root && !root->empty()) return *root;
  auto exe = paths::running_executable();
  if (!exe.ok()) return {};
  return exe->parent_path().parent_path() / "share" / "kelmora" / "platform";
}

std::filesystem::path host_path(std::string_view path) {
  std::filesystem::path original(path);
  auto root = platform_root();
  if (root.empty() || !original.is_absolute()) return original;
  auto overlay = root / original.relative_path();
  std::error_code ec;
  if (std::filesystem::exists(overlay, ec)) return overlay;
  return original;
}

}  // namespace kelmora::platform
