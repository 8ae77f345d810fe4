/*
 * Finds the running program's path by reading the /proc/self/exe link, returning failures as
 * system errors.
 */
#include "paths/executable.hpp"

namespace kelmora::paths {

error::Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return error::system_error(ec.value());
  return exe;
}

}  // namespace kelmora::paths
