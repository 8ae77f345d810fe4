/*
 * Creates or tightens a directory for the current user alone, and judges from ownership and mode
 * bits whether others could change an entry. All ownership checks use the effective user id.
 */
#include "paths/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "fd/unique_fd.hpp"

namespace kelmora::paths {
namespace fs = std::filesystem;

error::Status ensure_private_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return error::system_error(errno);
    if (dir.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return error::system_error(ec.value());
    }
    // EEXIST is accepted because another process may create the entry after the lstat; the checks
    // below still apply to it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return error::system_error(errno);
  }
  // Checked and tightened through one descriptor, so the entry cannot be swapped in between.
  fd::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    // Saved first, since the lstat below may overwrite errno.
    int code = errno;
    // Tested before ENOTDIR, which opening a link with these flags can also yield.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return error::Error(fmt::format("refusing to use {}: it is a symbolic link", dir.string()));
    if (code == ENOTDIR) return error::Error(fmt::format("refusing to use {}: it is not a directory", dir.string()));
    return error::system_error(code);
  }
  // -1 marks a foreign owner; errno codes are positive, so the two cannot collide.
  int code = 0;
  if (::fstat(directory.get(), &st) != 0) code = errno;
  else if (st.st_uid != ::geteuid()) code = -1;
  else if ((st.st_mode & 077) != 0 && ::fchmod(directory.get(), 0700) != 0) code = errno;
  if (code == -1) return error::Error(fmt::format("refusing to use {}: it is owned by another user", dir.string()));
  if (code != 0) return error::system_error(code);
  return {};
}

bool group_of_this_user_alone(gid_t gid) {
  if (gid != ::getegid()) return false;
  const struct group* entry = ::getgrgid(gid);
  if (entry == nullptr) return false;
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
    const struct passwd* user = ::getpwnam(*member);
    // A listed member is accepted only when its name resolves to this user's id; an unknown name
    // counts as someone else.
    if (user == nullptr || user->pw_uid != ::geteuid()) return false;
  }
  return true;
}

bool changed_only_by_this_user(const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return false;
  return (info.st_mode & S_IWGRP) == 0 || group_of_this_user_alone(info.st_gid);
}

}  // namespace kelmora::paths
