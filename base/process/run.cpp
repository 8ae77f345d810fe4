#include "process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd/unique_fd.hpp"
#include "process/spawn.hpp"

namespace kelmora::process {
namespace {

struct Pipe {
  fd::UniqueFd ends[2];
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
    return true;
  }
  int fd(int i) const { return ends[i].get(); }
  void close_end(int i) { ends[i].reset(); }
};

}  // namespace

error::Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return error::system_error(errno, "create pipes for " + program);

  auto spawned = spawn(program, args, [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_adddup2(actions, in.fd(0), 0);
    posix_spawn_file_actions_adddup2(actions, out.fd(1), 1);
    posix_spawn_file_actions_adddup2(actions, err.fd(1), 2);
  });
  if (!spawned.ok()) return std::move(spawned).error().context("start " + program);
  pid_t pid = *spawned;
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  std::string stdin_text = options.stdin_text.value_or("");
  std::size_t written = 0;
  if (stdin_text.empty()) in.close_end(1);
  else ::fcntl(in.fd(1), F_SETFL, O_NONBLOCK);

  Output result;
  auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                  : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  while (out.ends[0] || err.ends[0]) {
    pollfd fds[3];
    int n = 0;
    if (out.ends[0]) fds[n++] = {out.fd(0), POLLIN, 0};
    if (err.ends[0]) fds[n++] = {err.fd(0), POLLIN, 0};
    if (in.ends[1]) fds[n++] = {in.fd(1), POLLOUT, 0};
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) { timed_out = true; break; }
      wait_ms = static_cast<int>(left.count());
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd(1)) {
        ssize_t w = ::write(in.fd(1), stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdin_text.size();
        if (written >= stdin_text.size()) in.close_end(1);
        continue;
      }
      char buf[16384];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      Pipe& p = fds[i].fd == out.fd(0) ? out : err;
      if (r <= 0) { p.close_end(0); continue; }
      (fds[i].fd == out.fd(0) ? result.stdout_text : result.stderr_text).append(buf, static_cast<std::size_t>(r));
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return error::Error(program + " did not finish within " + std::to_string(options.timeout->count()) + " ms");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kelmora::process
