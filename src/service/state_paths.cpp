/*
 * Answers where service state lives, which directory is the project and which path names the
 * running program, by asking the system afresh at each call. Most lookups try a preferred place
 * and fall back to the working directory or to the path the system reports. The one piece of
 * shared state is the recorded argv[0], which must be set before `current_kelmora_executable_path`
 * can make use of it.
 */
#include "service/state_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "paths/executable.hpp"
#include "paths/state_dirs.hpp"

namespace kelmora::service {
namespace fs = std::filesystem;

namespace {

// Guards `program_argv0`; readers get a copy, so the lock is not held while they use it.
std::mutex argv0_mutex;
std::string program_argv0;

std::string recorded_argv0() {
  std::lock_guard lock(argv0_mutex);
  return program_argv0;
}

// Metadata readable, following symbolic links.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

error::Result<fs::path> working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return error::system_error(ec.value());
  return cwd;
}

error::Result<fs::path> working_dir(std::string context) {
  auto cwd = working_dir();
  if (!cwd.ok()) return std::move(cwd).error().context(std::move(context));
  return cwd;
}

// The parent of a path that has one: none for the root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // A relative name ends the climb too: "kelmora" has the parent "", and "" has none.
  if (path.empty() || path == path.root_path()) return std::nullopt;
  return path.parent_path();
}

// "/w//app/" and "/w/./app" both give "/", "w", "app". A leading "." is kept, so "./app" and "app"
// stay different.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty()) continue;                    // trailing separator
    if (text == "." && !out.empty()) continue;     // "." after the first step
    out.push_back(text);
  }
  return out;
}

}  // namespace

fs::path kelmora_user_state_dir() { return paths::user_state_dir(); }

fs::path service_metadata_path() { return kelmora_user_state_dir() / "service.json"; }

fs::path service_log_path() { return kelmora_user_state_dir() / "service.log"; }

fs::path workspace_record_dir() { return paths::workspace_record_dir(); }

error::Result<std::vector<fs::path>> service_metadata_paths() {
  fs::path dir = workspace_record_dir();
  std::vector<fs::path> paths;
  // A directory that does not exist yet means no records, not an error; only a failed listing is
  // reported.
  if (!metadata_readable(dir)) return paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return error::system_error(ec.value(), "read " + dir.string());
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") paths.push_back(it->path());
  // A failed step ends the iteration and leaves its reason in `ec`.
  if (ec) return error::system_error(ec.value());
  return paths;
}

error::Result<fs::path> project_root() {
  auto cwd = working_dir("resolve current directory");
  if (!cwd.ok()) return cwd;
  std::optional<fs::path> dir = *cwd;
  while (dir) {
    // All markers are tried in one directory before going up, so the nearest directory wins: with
    // "package.json" in /w/app and ".git" in /w, starting from /w/app/src gives /w/app.
    for (const char* marker : {".kelmora", ".git", "package.json", "xcodeproj"})
      if (metadata_readable(*dir / marker)) return *dir;
    dir = parent_of(*dir);
  }
  return working_dir("resolve current directory");
}

error::Result<fs::path> default_client_root() {
  auto exe = paths::running_executable();
  if (!exe.ok()) return std::move(exe).error().context("resolve current executable path");
  return detail::client_root_near(*exe);
}

error::Result<fs::path> detail::client_root_near(const fs::path& executable) {
  // For /opt/k/bin/kelmora, `bin` is /opt/k/bin, `prefix` is /opt/k, and
  // /opt/k/packages/client/dist is tried. The fallback below is returned without checking that it
  // exists.
  if (auto bin = parent_of(executable)) {
    if (auto prefix = parent_of(*bin)) {
      fs::path dist = *prefix / "packages" / "client" / "dist";
      if (is_directory_following_links(dist)) return dist;
    }
  }
  auto cwd = working_dir();
  if (!cwd.ok()) return cwd;
  return *cwd / "packages" / "client" / "dist";
}

error::Result<fs::path> current_kelmora_executable_path() {
  std::string argv0 = recorded_argv0();
  // A bare name was found through PATH, not in the working directory: a file of that name there
  // says nothing about which program runs, so only a name with a "/" is taken as a path.
  if (argv0.find('/') != std::string::npos) {
    fs::path candidate(argv0);
    if (candidate.is_relative()) {
      auto cwd = working_dir("resolve current directory");
      if (!cwd.ok()) return cwd;
      // Joined as it stands: "./out/kelmora" started in /w becomes "/w/./out/kelmora".
      candidate = *cwd / candidate;
    }
    if (metadata_readable(candidate)) return candidate;
  }
  auto exe = paths::running_executable();
  if (!exe.ok()) return std::move(exe).error().context("resolve kelmora executable");
  return exe;
}

void set_program_argv0(std::string argv0) {
  std::lock_guard lock(argv0_mutex);
  program_argv0 = std::move(argv0);
}

std::uint64_t now_secs() { return detail::secs_since_epoch(std::chrono::system_clock::now()); }

std::uint64_t detail::secs_since_epoch(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // The sign is tested on the raw count because the cast to seconds truncates towards zero: half a
  // second before the epoch would look like 0, and two seconds before it would wrap to a huge
  // unsigned value.
  return at.time_since_epoch().count() < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

}  // namespace kelmora::service
