#include "devtools/frontend_root.hpp"

#include <system_error>

#include "env/settings.hpp"
#include "paths/executable.hpp"

namespace kelmora::devtools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCandidates[] = {
    "node_modules/@react-native/debugger-frontend/dist/third-party/front_end",
    "chrome-devtools-ui",
    "packages/client/dist/chrome-devtools-ui",
};

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool names_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

//! Whether `dir` is `home` (both made absolute and normal, links not resolved).
bool is_home(const fs::path& dir, const std::optional<fs::path>& home) {
  return home && dir.lexically_normal() == home->lexically_normal();
}

}  // namespace

bool is_devtools_frontend_root(const fs::path& path) {
  return names_regular_file(path / "inspector.html") && names_regular_file(path / "entrypoints/inspector/inspector.js");
}

std::vector<fs::path> devtools_frontend_candidates_from(const fs::path& base) {
  std::optional<fs::path> home;
  std::error_code ec;
  if (auto text = env::get_utf8("HOME"); text && !text->empty()) {
    if (auto absolute = fs::absolute(*text, ec); !ec) {
      home = absolute.lexically_normal();
      if (!home->has_filename() && home->has_relative_path()) home = home->parent_path();  // "/home/me/"
    }
  }
  std::vector<fs::path> out;
  fs::path dir = fs::absolute(base, ec).lexically_normal();
  if (ec) return out;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // no trailing slash
  for (;;) {
    for (auto candidate : kCandidates) out.push_back(dir / candidate);
    if (is_home(dir, home) || names_entry(dir / ".git") || dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return out;
}

std::optional<fs::path> chrome_devtools_frontend_root() {
  if (auto setting = env::get_utf8(kChromeDevToolsFrontendRootSetting); setting && is_devtools_frontend_root(*setting))
    return fs::path(*setting);
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) candidates = devtools_frontend_candidates_from(cwd);
  if (auto executable = paths::running_executable(); executable.ok() && executable->has_parent_path()) {
    auto more = devtools_frontend_candidates_from(executable->parent_path());
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  for (const auto& candidate : candidates)
    if (is_devtools_frontend_root(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace kelmora::devtools
