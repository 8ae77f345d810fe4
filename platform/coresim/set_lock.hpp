#pragma once
// The device set's writer lock: an exclusive flock on `<set>/.lock`, held while alive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kelmora::platform::coresim {

class SetLock {
 public:
  explicit SetLock(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~SetLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kelmora::platform::coresim
