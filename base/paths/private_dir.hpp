#pragma once
// A directory only its owner can enter, for records and sockets that must not be shared.
#include <filesystem>

#include "error/result.hpp"

namespace kelmora::paths {

//! Makes sure `dir` is a directory of the current user that no one else can enter: creates it
//! with mode 0700 (missing parents with the default mode) when absent, refuses a symbolic link,
//! a non-directory or a directory owned by someone else, and takes group and other permissions
//! away from one of ours.
error::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kelmora::paths
