/*
 * Tries paths under one overlay directory before the system's own; host_tool goes through
 * host_path, and the root is worked out afresh on each call.
 */
#include "platform/host_paths.hpp"

#include <system_error>

#include "env/settings.hpp"
#include "paths/executable.hpp"
#include "paths/search_path.hpp"

namespace kelmora::platform {

std::filesystem::path platform_root() {
  if (auto root = env::get("KELMORA_PLATFORM_ROOT"); root && !root->empty()) return *root;
  auto exe = paths::running_executable();
  if (!exe.ok()) return {};
  // Two parents up: /opt/k/bin/app gives /opt/k/share/kelmora/platform.
  return exe->parent_path().parent_path() / "share" / "kelmora" / "platform";
}

std::filesystem::path host_path(std::string_view path) {
  std::filesystem::path original(path);
  auto root = platform_root();
  if (root.empty() || !original.is_absolute()) return original;
  // The leading slash has to go, since joining an absolute path would discard root.
  auto overlay = root / original.relative_path();
  std::error_code ec;
  // With ec, a failed lookup counts as absent instead of throwing.
  if (std::filesystem::exists(overlay, ec)) return overlay;
  return original;
}

std::optional<std::string> host_tool(std::string_view name) {
  const auto system_path = "/usr/bin/" + std::string(name);
  auto overlay = host_path(system_path);
  if (overlay != std::filesystem::path(system_path)) return overlay.string();
  return paths::find_on_search_path(name);
}

}  // namespace kelmora::platform
