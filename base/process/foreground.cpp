/*
 * Starts a child through `spawn` and blocks until it ends, then hands back the undecoded `waitpid`
 * status, which `exit_status_text` turns into words.
 */
#include "process/foreground.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "process/spawn.hpp"

namespace kelmora::process {

error::Result<int> run_foreground(const std::string& program, const std::vector<std::string>& args,
                                  const ForegroundOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.setup = [&](posix_spawn_file_actions_t* actions) {
    // Without this action the child keeps the caller's descriptor 0, just as it keeps 1 and 2.
    if (options.null_stdin) posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  };
  spawn_options.environment = options.environment;
  auto spawned = spawn(program, args, spawn_options);
  if (!spawned.ok()) return error::system_error(spawned.error().code);
  int status = 0;
  // A signal handled in the caller can interrupt the wait; returning then would leave the child
  // unreaped.
  while (::waitpid(*spawned, &status, 0) < 0) {
    if (errno != EINTR) return error::system_error(errno, "wait for " + program);
  }
  return status;
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    // Null for a signal without an abbreviation, such as a real-time one, so only the number is
    // printed.
    const char* abbrev = ::sigabbrev_np(signal);
    auto text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", wait_status);
}

}  // namespace kelmora::process
