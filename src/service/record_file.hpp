#pragma once
// Service records hold credentials: they are written whole or not at all, readable by their
// owner only. The content goes to a temporary file in the record's directory (created with mode
// 0600) that then replaces the record, so no reader ever sees half a document.
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "paths/private_dir.hpp"

namespace kelmora::service {

//! Replaces `path` with `content`. The system error on failure, no context added.
error::Status write_record_file(const std::filesystem::path& path, std::string_view content);

//! The whole file as bytes. The system error on failure, no context added.
error::Result<std::string> read_file_bytes(const std::filesystem::path& path);

//! The whole file as bytes, when it is a regular file owned by the effective user; else
//! "{path} is not a file owned by the current user". The system error on other failures.
error::Result<std::string> read_owned_file_bytes(const std::filesystem::path& path);

//! Private directories for records (paths/private_dir.hpp).
using paths::ensure_private_dir;

}  // namespace kelmora::service
