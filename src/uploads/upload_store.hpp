#pragma once
// The store of uploaded app files: a safe file name from the client's, and a fresh file in a
// private per-user directory that the caller removes once its install attempt is over.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::uploads {

//! The upload name reduced to a safe file name (path cut, characters kept or mapped, leading
//! dots and ".." runs removed, long names cut to 140 bytes keeping the extension); empty when
//! nothing usable is left.
std::string stored_name(std::string_view raw_name);

//! The text after the last "." of `name`; none when it has no ".".
std::optional<std::string> name_extension(std::string_view name);

//! "uploads" in the per-user private directory of the service.
std::filesystem::path upload_directory();

//! Writes `bytes` to a new file in `dir` (exclusive create, never following a link, the process
//! id, the time and a random part before `stored_name`), after making `dir` and its parent
//! private (0700, checked to be ours). Blocking.
error::AppResult<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view stored_name,
                                                     std::string_view bytes);

//! `write_upload` into `upload_directory()`.
error::AppResult<std::filesystem::path> write_upload(std::string_view stored_name, std::string_view bytes);

}  // namespace kelmora::uploads
