#pragma once
// The device set's writer lock: an exclusive flock on `<set>/.lock`, held while alive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "fd/unique_fd.hpp"

namespace kelmora::platform::coresim {

class SetLock {
 public:
  explicit SetLock(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    fd_.reset(::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_) flock(fd_.get(), LOCK_EX);
  }
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;

 private:
  fd::UniqueFd fd_;
};

}  // namespace kelmora::platform::coresim
