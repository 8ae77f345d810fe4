/*
 * Walks a request path one component at a time, appending the kept ones to a caller's string; the
 * optional-returning form starts from an empty string and discards it on refusal.
 */
#include "static_files/safe_path.hpp"

namespace kelmora::static_files {

bool append_safe_relative_path(std::string_view path, std::string& out) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string_view::npos) {
    out.append("index.html");
    return true;
  }
  path.remove_prefix(first);
  bool wrote = false;
  while (!path.empty()) {
    const auto end = path.find('/');
    const auto part = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    // Tracks `wrote` instead of testing `out`, which may already hold a root: "a/./b" after
    // "/srv/" gives "/srv/a/b".
    if (wrote) out.push_back('/');
    out.append(part);
    wrote = true;
  }
  return true;
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view path) {
  std::string relative;
  if (!append_safe_relative_path(path, relative)) return std::nullopt;
  return std::filesystem::path(std::move(relative));
}

}  // namespace kelmora::static_files
