#pragma once
// Where the state of the background service lives, which directory is the user's project,
// where the browser client build is and which path names the running program. Lookups only:
// nothing here creates a file or directory, and nothing is cached, so a changed working
// directory or setting takes effect at the next call.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::service {

//! `HOME`/.kelmora when HOME is set and not empty, else the workspace record directory.
std::filesystem::path kelmora_user_state_dir();
//! The state directory joined with "service.json".
std::filesystem::path service_metadata_path();
//! The state directory joined with "service.log".
std::filesystem::path service_log_path();

//! The per-user directory of workspace service records: `$XDG_RUNTIME_DIR/kelmora` when that
//! setting is not empty, else "kelmora-<uid>" in the temporary directory (TMPDIR, else /tmp).
//! Never a name shared by all users of a shared temporary directory.
std::filesystem::path workspace_record_dir();

//! The entries of the workspace record directory whose extension is exactly "json", in listing
//! order; empty when the directory cannot be examined. Fails with "read <dir>" when it exists
//! but cannot be listed.
error::Result<std::vector<std::filesystem::path>> service_metadata_paths();

//! The nearest directory, from the working directory upwards, holding ".kelmora", ".git",
//! "package.json" or an entry named "xcodeproj"; else the working directory.
error::Result<std::filesystem::path> project_root();

//! PREFIX/packages/client/dist for an executable at PREFIX/bin/kelmora when that directory
//! exists, else packages/client/dist under the working directory.
error::Result<std::filesystem::path> default_client_root();

//! The path the program was started under when it names an existing file (absolute, or
//! relative to the working directory without normalisation); else the path the system reports
//! for the running executable.
error::Result<std::filesystem::path> current_kelmora_executable_path();

//! Records the first element of the argument vector; `main` calls it before anything else.
void set_program_argv0(std::string argv0);

//! Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_secs();

//! Whether two paths have the same components: repeated separators, "." steps after the first
//! and a trailing separator make no difference; nothing is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

//! Seams of the lookups above, public for tests.
namespace detail {
std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point at);
//! `default_client_root` for an executable at `executable`.
error::Result<std::filesystem::path> client_root_near(const std::filesystem::path& executable);
}  // namespace detail

}  // namespace kelmora::service
