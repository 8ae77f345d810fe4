/*
 * Counts the process's open descriptors at a fixed interval on a separate thread and ends the
 * process for a restart once there are too many. The count comes from listing /dev/fd, and a round
 * without a listing is skipped. Raising the soft limit is a separate step that shares no state
 * with the thread.
 */
#include "watchdog/fd_pressure_watchdog.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "watchdog/restart_exit.hpp"

namespace kelmora::watchdog {

std::optional<std::size_t> count_open_descriptors() {
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

std::jthread start_fd_pressure_watchdog(std::chrono::milliseconds interval, std::size_t limit) {
  return std::jthread([interval, limit](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    while (true) {
      {
        // Nothing notifies this condition: the wait ends when the interval has passed or at once
        // when a stop is requested.
        std::unique_lock lock(mutex);
        if (never.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
      }
      auto count = count_open_descriptors();
      // Strictly above: with a limit of 4096, a count of 4096 goes on and 4097 ends the process.
      if (count && *count > limit)
        exit_for_restart(
            fmt::format("Open file descriptor count reached {}; restarting kelmora server process.", *count));
    }
  });
}

void raise_open_file_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    logging::warn("kelmora::watchdog", "Unable to read the open file limit: {}", std::system_category().message(errno));
    return;
  }
  // The soft limit already equals the hard one, so there is nothing to raise.
  if (limits.rlim_cur >= limits.rlim_max) return;
  limits.rlim_cur = limits.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
    logging::warn("kelmora::watchdog", "Unable to raise the open file limit to {}: {}", limits.rlim_max,
                  std::system_category().message(errno));
}

}  // namespace kelmora::watchdog
