/*
 * Replaces a file in one step and reads files back whole. New content goes to a temporary file
 * beside the target, owned by `PendingFile`, then is flushed, closed and renamed over the target;
 * leaving before the commit makes the destructor unlink it. Both readers end in `read_all`, one of
 * them after examining the open descriptor.
 */
#include "service/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  // A bare name such as "a.json" has an empty parent, hence ".". Staying in the target's directory
  // matters because `rename` cannot cross file systems.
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
    // A write may be partial: if 60 of 100 bytes are taken, the next pass sends the other 40.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The flush comes before the rename, so the target's name never passes to content whose flush
  // failed.
  if (::fsync(file.fd()) != 0 || file.close() != 0) return error::system_error(errno);
  if (::rename(file.path().c_str(), path.c_str()) != 0) return error::system_error(errno);
  file.commit();
  return {};
}

namespace {

error::Result<std::string> read_all(const fd::UniqueFd& file) {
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

}  // namespace

error::Result<std::string> read_file_bytes(const fs::path& path) {
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return error::system_error(errno);
  return read_all(file);
}

error::Result<std::string> read_owned_file_bytes(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // check below could refuse it.
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return error::system_error(errno);
  struct stat st;
  // Asking the descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(file.get(), &st) != 0) return error::system_error(errno);
  if (S_ISDIR(st.st_mode)) return error::system_error(EISDIR);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return error::Error(path.string() + " is not a file owned by the current user");
  return read_all(file);
}

}  // namespace kelmora::service
