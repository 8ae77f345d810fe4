/*
 * Turns the bytes of an upload into a private file on disk under a name derived from the client's.
 * The name is reduced to a small character set first, then a fresh file is opened under a unique
 * prefix, filled by repeated writes and closed. The object that owns the file deletes it on
 * destruction unless the path was released, so an early error return leaves nothing behind.
 * Closing with the check comes before the release, because only that close reports a delayed write
 * error.
 */
#include "uploads/upload_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "fd/unique_fd.hpp"
#include "random/random_bytes.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::uploads {
namespace {

namespace fs = std::filesystem;

// Sizes in bytes: a name of 160 is left as it is, one of 161 is cut to 140 before its extension is
// put back.
constexpr std::size_t kLongName = 160, kCutName = 140;

// A clock set before 1970 yields 0 instead of a negative count wrapped to a huge unsigned number.
std::uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

error::AppError save_failure(const fs::path& file, std::string_view reason) {
  return error::AppError::internal(fmt::format("Unable to save uploaded app {}: {}", file.string(), reason));
}

}  // namespace

// "a.tar.gz" gives "gz", while "a." gives an empty string rather than none.
std::optional<std::string> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// The steps build on each other: "C:\tmp\..My App..zip" becomes "..My App..zip" once the path is
// cut, "..My-App..zip" after mapping, "My-App..zip" without leading dots and "My-App.zip" at the
// end.
std::string stored_name(std::string_view raw_name) {
  std::string_view name = raw_name;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  name = text::trim_unicode(name);
  std::string kept;
  for (char c : name) {
    // Bytes of multi-byte UTF-8 characters match neither branch and are dropped, so the result is
    // plain ASCII.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      kept += c;
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      kept += '-';
  }
  // The search gives npos for an empty or all-dots name; the minimum turns that into the full
  // length, which erases everything.
  kept.erase(0, std::min(kept.find_first_not_of('.'), kept.size()));
  // One pass only halves a run of dots, so it repeats: "a...b" becomes "a..b" and then "a.b".
  while (kept.find("..") != std::string::npos) {
    std::string next;
    for (std::size_t i = 0; i < kept.size();) {
      if (kept.compare(i, 2, "..") == 0) {
        next += '.';
        i += 2;
      } else {
        next += kept[i++];
      }
    }
    kept = std::move(next);
  }
  if (kept.size() > kLongName) {
    // Read before the cut, which would take the extension away: 200 letters plus ".zip" end as 140
    // letters plus ".zip".
    auto extension = name_extension(kept);
    kept.resize(kCutName);
    if (extension && !kept.ends_with("." + *extension)) kept += "." + *extension;
  }
  return kept;
}

fs::path upload_directory() { return service::workspace_record_dir() / "uploads"; }

UploadFile::UploadFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

// The source is left with an empty path and -1, so its destructor neither closes the descriptor
// nor deletes the file that now belongs here.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed and deleted before the new one is taken over.
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UploadFile::~UploadFile() { remove(); }

// Harmless to repeat, since the descriptor and path are cleared once used.
void UploadFile::remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// This close is unchecked; call finish() first to learn of a write error.
fs::path UploadFile::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return std::exchange(path_, {});
}

error::AppResult<UploadFile> UploadFile::create(const fs::path& dir, std::string_view stored_name) {
  // The parent comes first, as the directory lies inside it.
  for (const auto& private_dir : {dir.parent_path(), dir}) {
    if (auto made = service::ensure_private_dir(private_dir); !made.ok())
      return error::AppError::internal(
          fmt::format("Unable to create upload directory {}: {}", dir.string(), made.error().to_string()));
  }
  std::array<unsigned char, 8> random{};
  if (auto filled = random::random_bytes(random); !filled.ok())
    return save_failure(dir / stored_name, filled.error().to_string());
  std::string random_part;
  for (unsigned char byte : random) random_part += fmt::format("{:02x}", byte);
  // The stored name goes last so that its extension still ends the file name; the 8 random bytes
  // become 16 hex digits.
  fs::path file = dir / fmt::format("{}-{}-{}-{}", ::getpid(), nanos_since_epoch(), random_part, stored_name);

  // With O_EXCL an existing name makes the open fail instead of overwriting that file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return save_failure(file, std::strerror(errno));
  return UploadFile(std::move(file), fd);
}

error::AppResult<UploadFile> UploadFile::create(std::string_view stored_name) {
  return create(upload_directory(), stored_name);
}

error::AppResult<void> UploadFile::write(std::string_view bytes) {
  if (fd_ < 0) return save_failure(path_, std::strerror(EBADF));
  std::size_t written = 0;
  // A write may take only part of the data, so the loop goes on from the first byte not yet
  // written.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return save_failure(path_, std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

error::AppResult<void> UploadFile::finish() {
  // The descriptor is given up before the result is known, so remove() cannot close the same
  // number again. An interrupted close counts as done.
  if (fd_ < 0) return {};
  // The close is where a delayed write error (a full disk on some file systems) shows.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return save_failure(path_, std::strerror(errno));
  return {};
}

error::AppResult<fs::path> write_upload(const fs::path& dir, std::string_view stored_name, std::string_view bytes) {
  auto file = UploadFile::create(dir, stored_name);
  if (!file.ok()) return std::move(file).error();
  // Returning here destroys the object, which deletes the partly written file.
  if (auto written = file->write(bytes); !written.ok()) return std::move(written).error();
  if (auto finished = file->finish(); !finished.ok()) return std::move(finished).error();
  // Kept: the caller removes it once its install attempt is over.
  return file->release();
}

error::AppResult<fs::path> write_upload(std::string_view stored_name, std::string_view bytes) {
  return write_upload(upload_directory(), stored_name, bytes);
}

}  // namespace kelmora::uploads
