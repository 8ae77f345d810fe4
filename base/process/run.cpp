/*
 * Runs a child with its three standard streams on pipes and collects what it writes. `run_bounded`
 * does the work in a single poll loop that feeds input, reads both outputs and watches for the
 * child's end, so that no full pipe can stall the two processes against each other. The loop ends
 * when the outputs are closed and the child is reaped, or early on a limit; the kill and the final
 * wait follow it. `run` wraps this and turns either limit into an error.
 */
#include "process/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fd/unique_fd.hpp"
#include "process/spawn.hpp"

namespace kelmora::process {
namespace {

// `ends[0]` is the read end and `ends[1]` the write end, as `pipe2` orders them. Close-on-exec
// keeps the originals out of the child; the copies made by `dup2` do not carry that flag.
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

// The time `timeout` from now, or the clock's end when that is past it.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // The comparison comes before the addition because `now + timeout` would overflow for a huge
  // timeout.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}

// A write to the child's input that raises no SIGPIPE in this process when the child has gone
// (EPIPE is still reported).
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough to
  // hold it pending.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int code = errno;
  // Takes the pending SIGPIPE before the mask is restored, or it would be delivered then. If the
  // caller already had it blocked, a pending one may be the caller's own and stays.
  if (written < 0 && code == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The calls above may have changed `errno`, and the caller reads it to tell EAGAIN from EPIPE.
  errno = code;
  return written;
}

}  // namespace

error::Result<BoundedOutput> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                         const RunOptions& options) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return error::system_error(errno, "create pipes for " + program);

  SpawnOptions spawn_options;
  spawn_options.setup = [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_adddup2(actions, in.fd(0), 0);
    posix_spawn_file_actions_adddup2(actions, out.fd(1), 1);
    posix_spawn_file_actions_adddup2(actions, err.fd(1), 2);
  };
  spawn_options.new_process_group = options.own_process_group;
  spawn_options.environment = options.environment;
  spawn_options.search_path = options.search_path;
  auto spawned = spawn(program, args, spawn_options);
  if (!spawned.ok()) return error::system_error(spawned.error().code).context("start " + program);
  const pid_t pid = *spawned;
  // The parent must drop its copies of the child's ends: an open write end here would keep the
  // outputs from ever reaching end of file, and an open read end would hide EPIPE.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  // Tells when the child ends even while something else keeps its output open, or when it
  // has closed its output and goes on running.
  fd::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::string stdin_text = options.stdin_text.value_or("");
  std::size_t written = 0;
  // With no input the child sees end of file at once. Otherwise the write end must not block,
  // since a child that is itself stuck on a full output pipe would never drain its input.
  if (stdin_text.empty()) in.close_end(1);
  else ::fcntl(in.fd(1), F_SETFL, O_NONBLOCK);

  BoundedOutput result;
  const auto deadline = options.timeout ? deadline_after(*options.timeout) : std::chrono::steady_clock::time_point::max();
  bool exited = false;
  int status = 0;
  auto reap_if_exited = [&] {
    pid_t r;
    // `waitpid` returns 0 while the child still runs, which leaves `exited` false. Once it is true
    // the pid must not be waited for or signalled again, as the system may reuse it.
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) exited = true;
  };
  // Without a descriptor for the child's end, its end is awaited once its output has closed.
  while (out.ends[0] || err.ends[0] || (!exited && exit_fd)) {
    pollfd fds[4];
    int n = 0;
    if (out.ends[0]) fds[n++] = {out.fd(0), POLLIN, 0};
    if (err.ends[0]) fds[n++] = {err.fd(0), POLLIN, 0};
    if (in.ends[1]) fds[n++] = {in.fd(1), POLLOUT, 0};
    if (!exited && exit_fd) fds[n++] = {exit_fd.get(), POLLIN, 0};
    int wait_ms = -1;
    if (options.timeout) {
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of ending the run early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The cap keeps the value within `int`; the loop computes the rest again, so 90000 ms left
      // becomes a wait of 60000 and then one of about 30000.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < n; ++i) {
      // Tests for any event, because a closed pipe can report POLLHUP or POLLERR without the
      // requested one.
      if (!fds[i].revents) continue;
      if (exit_fd && fds[i].fd == exit_fd.get()) {
        reap_if_exited();
        continue;
      }
      if (in.ends[1] && fds[i].fd == in.fd(1)) {
        ssize_t w = write_without_sigpipe(in.fd(1), stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          result.stdin_error = errno;
          // Marking everything as written makes the next line close the pipe, which takes it out
          // of the poll set.
          written = stdin_text.size();
        }
        if (written >= stdin_text.size()) in.close_end(1);
        continue;
      }
      char buf[16384];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = out.ends[0] && fds[i].fd == out.fd(0);
      Pipe& p = is_out ? out : err;
      // End of file and a read error both retire this stream; the other one goes on.
      if (r <= 0) {
        p.close_end(0);
        continue;
      }
      std::size_t taken = static_cast<std::size_t>(r);
      if (options.output_limit) {
        const std::size_t held = result.output.stdout_text.size() + result.output.stderr_text.size();
        // The held text never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 100, 90 held and 30 read, 10 bytes are kept and the run is cut; reaching exactly 100 is
        // no cut.
        if (held + taken > *options.output_limit) {
          taken = *options.output_limit - held;
          result.output_cut = true;
        }
      }
      (is_out ? result.output.stdout_text : result.output.stderr_text).append(buf, taken);
      if (result.output_cut) break;
    }
    if (result.output_cut) break;
  }
  if (result.timed_out || result.output_cut) {
    // The group is signalled even when the child itself has been reaped, since members it started
    // may still run. The direct kill serves a child without its own group.
    if (options.own_process_group) ::kill(-pid, SIGKILL);
    if (!exited) ::kill(pid, SIGKILL);
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A child killed by SIGKILL (9) gives 137; `signal` tells this apart from a plain exit with 137.
  result.output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (WIFSIGNALED(status)) {
    result.output.signal = WTERMSIG(status);
    result.output.core_dumped = WCOREDUMP(status);
  }
  return result;
}

error::Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  auto ran = run_bounded(program, args, options);
  if (!ran.ok()) return std::move(ran).error();
  // Each flag is set only when its option has a value, so the dereferences below hold. Output
  // captured before a limit is lost here, and `stdin_error` is not passed on.
  if (ran->timed_out)
    return error::Error(program + " did not finish within " + std::to_string(options.timeout->count()) + " ms");
  if (ran->output_cut)
    return error::Error(program + " wrote more than " + std::to_string(*options.output_limit) + " bytes of output");
  return std::move(ran->output);
}

}  // namespace kelmora::process
