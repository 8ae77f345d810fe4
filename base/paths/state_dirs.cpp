/*
 * Derives per-user directories from the settings store, treating an empty variable as unset. Each
 * falls back to the next: user state to workspace records, then to the temporary directory. With
 * none of the variables set, user id 1000 gets /tmp/kelmora-1000.
 */
#include "paths/state_dirs.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "env/settings.hpp"

namespace kelmora::paths {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> non_empty_setting(std::string_view name) {
  auto value = env::get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}
}  // namespace

fs::path temporary_dir() { return non_empty_setting("TMPDIR").value_or("/tmp"); }

fs::path workspace_record_dir() {
  if (auto runtime = non_empty_setting("XDG_RUNTIME_DIR")) return fs::path(*runtime) / "kelmora";
  return temporary_dir() / ("kelmora-" + std::to_string(::geteuid()));
}

fs::path user_state_dir() {
  if (auto home = non_empty_setting("HOME")) return fs::path(*home) / ".kelmora";
  return workspace_record_dir();
}

}  // namespace kelmora::paths
