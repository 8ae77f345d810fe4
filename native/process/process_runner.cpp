/*
 * Runs a child program until it ends or a time limit passes, and returns its exit status with
 * everything it wrote. Both outputs go to temporary files, so a child that writes a lot never
 * stalls on a full pipe, and the files are read back by path once the waiting is over. Input goes
 * through a pipe fed by a thread of its own while the calling thread waits. The order matters:
 * files and pipe exist before the spawn, the parent's copies of the child's ends close right after
 * it, and the writer is joined before the outputs are read.
 */
#include "native/process/process_runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "process/spawn.hpp"
#include "text/utf8.hpp"

namespace kelmora::native::process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string errno_text(int number) { return std::strerror(number); }

//! One temporary output file: its descriptor is open until the parent has started the child,
//! the file is removed when the owner goes.
struct OutputFile {
  fd::UniqueFd fd;
  // Empty until the file exists, which tells the destructor that there is nothing to remove.
  std::string path;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Opens the file anew by its path, so it reads from the first byte even though `fd` is closed by
  // then. A file that can't be opened reads as empty.
  std::string read_all() const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Both ends are close-on-exec from their creation: a child started meanwhile by another thread
// would otherwise inherit the write end, and the reader would not see end-of-file while that child
// lived.
struct InputPipe {
  fd::UniqueFd read_end, write_end;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

//! Creates one output file from "kelmora-process-XXXXXX" in the temporary directory, opened
//! close-on-exec.
std::optional<NativeError> create_temporary_output_file(OutputFile& file) {
  std::string path = temporary_directory();
  if (path.empty() || path.back() != '/') path += '/';
  path += "kelmora-process-XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> writable(path.begin(), path.end());
  writable.push_back('\0');
  const int fd = ::mkostemp(writable.data(), O_CLOEXEC);
  if (fd < 0) return ZRPProcessRunnerError(7, "Failed to create temporary output file: " + errno_text(errno));
  file.fd.reset(fd);
  file.path = writable.data();
  return std::nullopt;
}

//! Writes every byte of `data` to `pipe` (repeating interrupted writes; a failed or empty write
//! ends the writing), then closes it.
void write_all_and_close(fd::UniqueFd pipe, const std::string& data) {
  // A reader that has gone makes the write fail with EPIPE instead of signalling the process.
  sigset_t pipe_signal;
  // The mask belongs to the calling thread and is not restored, so this function has to run on a
  // thread of its own.
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t written = ::write(pipe.get(), data.data() + offset, data.size() - offset);
    if (written > 0) {
      // A pipe may take only part of the data: of 100000 bytes with 65536 taken, the next write
      // starts at 65536.
      offset += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // The rest is dropped without a report. `pipe` is held by value, so it closes on return and
      // the reader gets end-of-file.
      break;
    }
  }
}

//! Waits until `pid` has exited or `deadline` has passed, on the process's descriptor when there
//! is one (woken at the exit itself), else polling every 10 ms. Returns true once collected
//! (`status` set); false at the deadline or when waiting failed (`error` set then).
bool collect_before(pid_t pid, int pidfd, Clock::time_point deadline, int& status, int& error) {
  error = 0;
  while (true) {
    // Asked before the deadline is checked, so a child that has already exited is collected even
    // when the deadline has passed.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (pidfd >= 0) {
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. The cap of
      // 60 s keeps the value within an int; a longer wait just goes round again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd ready{pidfd, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

//! A blocking `waitpid`, repeated on EINTR.
pid_t wait_blocking(pid_t pid, int& status) {
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

ZRPProcessResult::ZRPProcessResult(int status, std::string stdout_data, std::string stderr_data)
    : status_(status), stdout_data_(std::move(stdout_data)), stderr_data_(std::move(stderr_data)) {
  // The raw bytes are kept in either case; the text form is set only when they are valid UTF-8.
  if (text::is_valid_utf8(stdout_data_)) stdout_string_ = stdout_data_;
  if (text::is_valid_utf8(stderr_data_)) stderr_string_ = stderr_data_;
}

std::string temporary_directory() {
  auto dir = env::get("TMPDIR");
  return dir && !dir->empty() ? *dir : std::string("/tmp");
}

NativeError ZRPProcessRunnerError(std::int64_t code, std::string message) {
  if (message.empty()) message = "Process failed.";
  return {std::string(kProcessRunnerDomain), code, std::move(message)};
}

// Gives the last path component and the arguments: "/usr/bin/git/" with "status" becomes "git
// status", while "/" stays "/". Arguments are joined without quoting, so the text suits messages,
// not running again.
std::string ZRPCommandDescription(std::string_view launch_path, const std::vector<std::string>& arguments) {
  std::string_view name = launch_path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size())
    name.remove_prefix(slash + 1);
  std::string out(name);
  for (const auto& argument : arguments) out += " " + argument;
  return out;
}

std::string ZRPTimeoutDescription(std::string_view launch_path, const std::vector<std::string>& arguments,
                                  double timeout_sec) {
  char limit[64];
  // Rounded up, so a limit of 0.2 s reads "1s" and not "0s".
  std::snprintf(limit, sizeof limit, "%.0f", std::ceil(timeout_sec));
  return ZRPCommandDescription(launch_path, arguments) + " timed out after " + limit + "s.";
}

error::Result<ZRPProcessResult, NativeError> ZRPProcessRunner::run(const std::string& launch_path,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::optional<std::string>& input,
                                                                   double timeout_sec, int timeout_signal) {
  OutputFile out, err;
  std::optional<NativeError> file_error = create_temporary_output_file(out);
  // The second file is tried even when the first failed, and its error then replaces the first
  // one.
  if (auto second = create_temporary_output_file(err)) file_error = std::move(second);
  if (file_error) return *file_error;

  InputPipe pipe;
  if (input && !pipe.open())
    return ZRPProcessRunnerError(1, "Failed to create process pipes: " + errno_text(errno));

  // dup2 clears close-on-exec on the child's 0-2; every other descriptor is closed in the child.
  auto spawned = kelmora::process::spawn(launch_path, arguments, {.setup = [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_adddup2(actions, out.fd.get(), 1);
    posix_spawn_file_actions_adddup2(actions, err.fd.get(), 2);
    // Without input the child reads end-of-file from /dev/null instead of sharing the parent's
    // standard input.
    if (input) posix_spawn_file_actions_adddup2(actions, pipe.read_end.get(), 0);
    else posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  }});
  if (!spawned.ok())
    return ZRPProcessRunnerError(4, "Failed to launch " + launch_path + ": " + errno_text(spawned.error().code));
  const pid_t pid = *spawned;

  out.fd.reset();
  err.fd.reset();
  std::thread writer;
  if (input) {
    // While the parent held a read end, writing to a child that has gone would block on a full
    // pipe instead of failing, and the join below would hang.
    pipe.read_end.reset();
    // The thread refers to the caller's `input` without copying it, which holds because it is
    // joined before the result is returned.
    writer = std::thread(write_all_and_close, std::move(pipe.write_end), std::cref(*input));
  }

  int wait_status = 0;
  bool timed_out = false, wait_failed = false, collected = false;
  int wait_errno = 0;
  const bool limited = timeout_sec > 0;  // false for NaN too
  // The child's descriptor wakes the waits below at its exit (none: they poll).
  const fd::UniqueFd pidfd(limited ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
  if (limited) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_sec));
    collected = collect_before(pid, pidfd.get(), deadline, wait_status, wait_errno);
    // A zero errno from collect_before means that the deadline passed, not that waiting failed.
    wait_failed = !collected && wait_errno != 0;
    timed_out = !collected && !wait_failed;
  } else if (wait_blocking(pid, wait_status) == pid) {
    collected = true;
  } else {
    wait_failed = true;
    wait_errno = errno;
  }

  if (timed_out) {
    const int first_signal = timeout_signal < 1 ? SIGTERM : timeout_signal;
    ::kill(pid, first_signal);
    // SIGINT gets 10 s to finish and other signals 2 s, so a 30 s limit with SIGINT can take 40 s
    // before SIGKILL.
    const auto grace_end = Clock::now() + (first_signal == SIGINT ? std::chrono::seconds(10) : std::chrono::seconds(2));
    int grace_errno = 0;
    const bool reaped = collect_before(pid, pidfd.get(), grace_end, wait_status, grace_errno);
    if (!reaped) {
      ::kill(pid, SIGKILL);
      wait_blocking(pid, wait_status);
    }
  }
  if (writer.joinable()) writer.join();

  // Stays 1 when waiting failed.
  int status = 1;
  std::optional<NativeError> wait_error;
  std::string timeout_message;
  if (timed_out) {
    status = kTimedOutStatus;
    timeout_message = ZRPTimeoutDescription(launch_path, arguments, timeout_sec);
  } else if (wait_failed) {
    wait_error = ZRPProcessRunnerError(5, "Failed to wait for " + launch_path + ": " + errno_text(wait_errno));
  } else if (collected && WIFEXITED(wait_status)) {
    status = WEXITSTATUS(wait_status);
  } else if (collected && WIFSIGNALED(wait_status)) {
    // A child ended by signal 9 gives 137, which can't be told from a plain exit with 137.
    status = 128 + WTERMSIG(wait_status);
  }

  std::string stdout_data = out.read_all(), stderr_data = err.read_all();
  if (timed_out) {
    if (!stderr_data.empty()) stderr_data += '\n';
    stderr_data += timeout_message;
  }
  ZRPProcessResult result(status, std::move(stdout_data), std::move(stderr_data));
  // Carried inside the result rather than returned as the error, so the outputs gathered so far
  // still reach the caller.
  if (wait_error) result.set_wait_error(std::move(*wait_error));
  return result;
}

}  // namespace kelmora::native::process
