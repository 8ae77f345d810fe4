#pragma once
// Where the running executable lives.
#include <filesystem>

#include "error/result.hpp"

namespace kelmora::paths {

//! The absolute path of the running executable (its links resolved).
error::Result<std::filesystem::path> running_executable();

}  // namespace kelmora::paths
