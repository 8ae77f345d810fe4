/*
 * Tries each absolute PATH directory in order and returns the first candidate that access reports
 * as executable.
 */
#include "paths/search_path.hpp"

#include <unistd.h>

#include <filesystem>

#include "env/settings.hpp"

namespace kelmora::paths {

std::optional<std::string> find_on_search_path(std::string_view name) {
  const std::string search = env::get("PATH").value_or("/usr/bin:/bin");
  std::string_view path = search;
  while (true) {
    const auto colon = path.find(':');
    // Without a colon the count is npos, so the last entry is the whole remainder.
    const auto dir = path.substr(0, colon);
    // This also skips empty entries.
    if (dir.starts_with('/')) {
      const auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kelmora::paths
