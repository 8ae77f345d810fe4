/*
 * Writes the final line with raw `write` calls, carrying on after partial or interrupted writes,
 * and exits even when standard error cannot be written.
 */
#include "watchdog/restart_exit.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelmora::watchdog {

void exit_for_restart(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(restart_exit_status);
}

}  // namespace kelmora::watchdog
