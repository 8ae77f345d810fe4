#include "devtools/frontend_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "env/settings.hpp"
#include "paths/executable.hpp"
#include "paths/private_dir.hpp"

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

//! Owned by this user or by root, and writable by nobody else (a group of this user alone
//! counts as nobody else) unless `sticky_allowed` and the folder is sticky (others cannot
//! replace what is ours in it).
bool private_folder(const fs::path& dir, bool sticky_allowed) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (paths::changed_only_by_this_user(info)) return true;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return sticky_allowed && (info.st_mode & S_ISVTX) != 0;
}

//! Whether what `candidate` serves is in this user's hands: the folder the candidate was looked
//! for in (`looked_in`) and everything between it and the candidate are private folders, and so
//! is the candidate's real location and every folder above it, where a sticky shared folder
//! (such as the system temporary directory) may stand above the candidate's own parent.
bool trusted_candidate(const fs::path& candidate, const fs::path& looked_in) {
  for (fs::path dir = candidate.parent_path(); ; dir = dir.parent_path()) {
    if (!private_folder(dir, false)) return false;
    if (dir == looked_in || dir == dir.root_path() || !dir.has_parent_path()) break;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  for (fs::path dir = real; ; dir = dir.parent_path()) {
    if (!private_folder(dir, dir != real && dir != real.parent_path())) return false;
    if (dir == dir.root_path() || !dir.has_parent_path()) return true;
  }
}

//! Each candidate with the folder it was looked for in.
std::vector<std::pair<fs::path, fs::path>> candidates_in_folders(const fs::path& base) {
  std::optional<fs::path> home;
  std::error_code ec;
  if (auto text = env::get_utf8("HOME"); text && !text->empty()) {
    if (auto absolute = fs::absolute(*text, ec); !ec) {
      home = absolute.lexically_normal();
      if (!home->has_filename() && home->has_relative_path()) home = home->parent_path();  // "/home/me/"
    }
  }
  std::vector<std::pair<fs::path, fs::path>> out;
  fs::path dir = fs::absolute(base, ec).lexically_normal();
  if (ec) return out;
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // no trailing slash
  for (;;) {
    for (auto candidate : kCandidates) out.emplace_back(dir / candidate, dir);
    if (is_home(dir, home) || names_entry(dir / ".git") || dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return out;
}

}  // namespace

bool is_devtools_frontend_root(const fs::path& path) {
  return names_regular_file(path / "inspector.html") && names_regular_file(path / "entrypoints/inspector/inspector.js");
}

std::vector<fs::path> devtools_frontend_candidates_from(const fs::path& base) {
  std::vector<fs::path> out;
  for (auto& [candidate, folder] : candidates_in_folders(base)) out.push_back(std::move(candidate));
  return out;
}

std::optional<fs::path> chrome_devtools_frontend_root() {
  if (auto setting = env::get_utf8(kChromeDevToolsFrontendRootSetting); setting && is_devtools_frontend_root(*setting))
    return fs::path(*setting);
  std::vector<std::pair<fs::path, fs::path>> candidates;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) candidates = candidates_in_folders(cwd);
  if (auto executable = paths::running_executable(); executable.ok() && executable->has_parent_path()) {
    auto more = candidates_in_folders(executable->parent_path());
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  for (const auto& [candidate, folder] : candidates)
    if (is_devtools_frontend_root(candidate) && trusted_candidate(candidate, folder)) return candidate;
  return std::nullopt;
}

}  // namespace kelmora::devtools
