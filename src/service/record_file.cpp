#include "service/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "fd/unique_fd.hpp"

namespace kelmora::service {
namespace fs = std::filesystem;

namespace {

// Closes the descriptor and removes the temporary file unless the write was committed.
class PendingFile {
 public:
  PendingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PendingFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  int close() { return fd_.close(); }
  void commit() { committed_ = true; }

 private:
  fd::UniqueFd fd_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace

error::Status write_record_file(const fs::path& path, std::string_view content) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // A leading dot and a suffix that is not ".json": the temporary file is never taken for a record.
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return error::system_error(errno);
  PendingFile file(fd, pattern);
  while (!content.empty()) {
    ssize_t n = ::write(file.fd(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::system_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.fd()) != 0 || file.close() != 0) return error::system_error(errno);
  if (::rename(file.path().c_str(), path.c_str()) != 0) return error::system_error(errno);
  file.commit();
  return {};
}

error::Result<std::string> read_file_bytes(const fs::path& path) {
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return error::system_error(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::system_error(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

error::Status ensure_private_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return error::system_error(errno);
    if (dir.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return error::system_error(ec.value());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return error::system_error(errno);
  }
  // Checked and tightened through one descriptor, so the entry cannot be swapped in between.
  fd::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    int code = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return error::Error(fmt::format("refusing to use {}: it is a symbolic link", dir.string()));
    if (code == ENOTDIR) return error::Error(fmt::format("refusing to use {}: it is not a directory", dir.string()));
    return error::system_error(code);
  }
  int code = 0;
  if (::fstat(directory.get(), &st) != 0) code = errno;
  else if (st.st_uid != ::geteuid()) code = -1;
  else if ((st.st_mode & 077) != 0 && ::fchmod(directory.get(), 0700) != 0) code = errno;
  if (code == -1) return error::Error(fmt::format("refusing to use {}: it is owned by another user", dir.string()));
  if (code != 0) return error::system_error(code);
  return {};
}

}  // namespace kelmora::service
