#pragma once
// Service records hold credentials: they are written whole or not at all, readable by their
// owner only. The content goes to a temporary file in the record's directory (created with mode
// 0600) that then replaces the record, so no reader ever sees half a document.
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::service {

//! Replaces `path` with `content`. The system error on failure, no context added.
error::Status write_record_file(const std::filesystem::path& path, std::string_view content);

//! The whole file as bytes. The system error on failure, no context added.
error::Result<std::string> read_file_bytes(const std::filesystem::path& path);

//! Makes sure `dir` is a directory of the current user that no one else can enter: creates it
//! with mode 0700 (missing parents with the default mode) when absent, refuses a symbolic link,
//! a non-directory or a directory owned by someone else, and takes group and other permissions
//! away from one of ours.
error::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kelmora::service
