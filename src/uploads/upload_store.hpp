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

//! An upload being written as it arrives. The file is removed when this is destroyed: it lives
//! only for its install attempt.
class UploadFile {
 public:
  //! A new file in `dir` (exclusive create, never following a link, the process id, the time
  //! and a random part before `stored_name`), after making `dir` and its parent private (0700,
  //! checked to be ours). Blocking.
  static error::AppResult<UploadFile> create(const std::filesystem::path& dir, std::string_view stored_name);
  //! `create` in `upload_directory()`.
  static error::AppResult<UploadFile> create(std::string_view stored_name);

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  ~UploadFile();

  //! Appends `bytes`. Blocking.
  error::AppResult<void> write(std::string_view bytes);
  //! Closes the file, where a delayed write error shows; the file stays until destruction.
  error::AppResult<void> finish();

  const std::filesystem::path& path() const { return path_; }
  //! Gives the (finished) file up: it is no longer removed here.
  std::filesystem::path release();

 private:
  UploadFile(std::filesystem::path path, int fd);
  void remove();

  std::filesystem::path path_;
  int fd_ = -1;
};

//! Writes `bytes` to a new file in `dir` (exclusive create, never following a link, the process
//! id, the time and a random part before `stored_name`), after making `dir` and its parent
//! private (0700, checked to be ours). Blocking. The caller removes the file.
error::AppResult<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view stored_name,
                                                     std::string_view bytes);

//! `write_upload` into `upload_directory()`.
error::AppResult<std::filesystem::path> write_upload(std::string_view stored_name, std::string_view bytes);

}  // namespace kelmora::uploads
