#pragma once
// The per-user directories where KelMora keeps its state and its workspace records.
#include <filesystem>

namespace kelmora::paths {

//! TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_dir();

//! "kelmora" in XDG_RUNTIME_DIR when that is set and not empty, else "kelmora-<uid>" in the
//! temporary directory: never a name shared by all users of a shared temporary directory.
std::filesystem::path workspace_record_dir();

//! `HOME`/.kelmora when HOME is set and not empty, else the workspace record directory.
std::filesystem::path user_state_dir();

}  // namespace kelmora::paths
