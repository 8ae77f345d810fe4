/*
 * Runs a child process and collects its output on a reader thread while the owner watches and ends
 * it. Besides the two output pipes, launch() makes a wake pipe, through which close_pipes() stops
 * a reader blocked in poll(). Exit is noticed by running(), which stores the wait status that
 * stop() later judges. Output buffers are shared under mutexes, and the start message is passed on
 * through a semaphore. Final snapshots belong after the process has ended and close_pipes() has
 * returned, because that call collects the remaining output.
 */
#include "native/capture/recording_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "process/spawn.hpp"

namespace kelmora::native::capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(10);

error::Result<std::pair<fd::UniqueFd, fd::UniqueFd>, NativeError> make_pipe() {
  int ends[2];
  // O_CLOEXEC keeps these ends out of other programs the service starts. The copies that launch()
  // places on 1 and 2 do not inherit the flag, so the child keeps those.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return NativeError{"NSPOSIXErrorDomain", errno, std::string("Unable to create a pipe: ") + std::strerror(errno)};
  return std::pair{fd::UniqueFd(ends[0]), fd::UniqueFd(ends[1])};
}

}  // namespace

error::Result<std::unique_ptr<RecordingProcess>, NativeError> RecordingProcess::launch(
    const std::string& launch_path, const std::vector<std::string>& arguments) {
  auto out = make_pipe();
  if (!out.ok()) return std::move(out).error();
  auto err = make_pipe();
  if (!err.ok()) return std::move(err).error();
  auto wake = make_pipe();
  if (!wake.ok()) return std::move(wake).error();
  const int out_write = out->second.get(), err_write = err->second.get();
  auto pid = process::spawn(launch_path, arguments, [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions, out_write, 1);
    posix_spawn_file_actions_adddup2(actions, err_write, 2);
  });
  if (!pid.ok()) return NativeError{"NSPOSIXErrorDomain", 0, pid.error().to_string()};
  // The parent must drop its write ends: while one is open, the reader would never see end of
  // file, even after the child has exited.
  out->second.reset();
  err->second.reset();
  return std::make_unique<RecordingProcess>(*pid, std::move(out->first), std::move(err->first), std::move(wake->first),
                                            std::move(wake->second));
}

RecordingProcess::RecordingProcess(pid_t pid, fd::UniqueFd out, fd::UniqueFd err, fd::UniqueFd wake_read,
                                   fd::UniqueFd wake_write)
    : pid_(pid),
      out_(std::move(out)),
      err_(std::move(err)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {
  reader_ = std::thread([this] { read_loop(); });
}

RecordingProcess::~RecordingProcess() {
  // Comes first because the reader thread uses this object's members and must be joined before
  // they are destroyed.
  close_pipes();
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaped off the caller's thread: a process that does not die at once never holds it. It
    // touches only the pid it copied, so it outlives nothing.
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

bool RecordingProcess::running() {
  std::lock_guard lock(reap_mutex_);
  if (reaped_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done < 0 && errno == EINTR) return true;
  // Also reached when waitpid fails for a reason other than EINTR, so that callers do not go on
  // polling for a child that cannot be waited for.
  reaped_ = true;
  if (done == pid_) wait_status_ = status;
  return false;
}

bool RecordingProcess::wait_for_exit(double seconds) {
  if (!running()) return true;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // With 0.025 s the checks fall at about 0, 10, 20 and 30 ms, so a wait can overrun by about one
  // step.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
    if (!running()) return true;
  }
  return !running();
}

bool RecordingProcess::stop(double first_wait, const StopWaits& waits) {
  // An exit before the interrupt is not a clean stop, so the caller has to judge the file by its
  // content.
  if (!running()) return false;
  ::kill(pid_, SIGINT);
  // A recorder that fails on its way out (exit status not 0) has not finished its file.
  if (wait_for_exit(first_wait)) return WIFEXITED(wait_status_) && WEXITSTATUS(wait_status_) == 0;
  ::kill(pid_, SIGTERM);
  if (wait_for_exit(waits.terminate)) return false;
  ::kill(pid_, SIGKILL);
  wait_for_exit(waits.kill);
  return false;
}

void RecordingProcess::kill_now() {
  std::lock_guard lock(reap_mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool RecordingProcess::kill_and_reap(double seconds) {
  if (!running()) return true;
  ::kill(pid_, SIGKILL);
  return wait_for_exit(seconds);
}

ssize_t RecordingProcess::append(int fd, std::string& buffer, bool is_stderr) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return n;
  bool signal = false;
  if (is_stderr) {
    std::lock_guard lock(stderr_mutex_);
    buffer.append(chunk, static_cast<std::size_t>(n));
    // The whole buffer is searched because the message may arrive split over two reads. The
    // started_ flag limits the release below to one, as a binary semaphore holds at most 1.
    if (!started_ && buffer.find(kRecordingStartedText) != std::string::npos) started_ = signal = true;
  } else {
    std::lock_guard lock(stdout_mutex_);
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (signal) start_signal_.release();
  return n;
}

void RecordingProcess::read_loop() {
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll() skips a negative descriptor. A pipe at end of file would otherwise report a hang-up
    // each time and make this loop spin.
    pollfd fds[3] = {{out_open ? out_.get() : -1, POLLIN, 0}, {err_open ? err_.get() : -1, POLLIN, 0},
                     {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const int fd = i == 0 ? out_.get() : err_.get();
      const ssize_t n = append(fd, i == 0 ? stdout_data_ : stderr_data_, i == 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) (i == 0 ? out_open : err_open) = false;
    }
  }
}

void RecordingProcess::close_pipes() {
  // Makes a second call harmless, such as the destructor's after an explicit one.
  if (!reader_.joinable()) return;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
  reader_.join();
  if (running()) return;
  // The process is gone: whatever it left in the pipes is complete now.
  for (int i = 0; i < 2; ++i) {
    // Another process may still hold a write end, in which case end of file never comes; without
    // blocking, the read fails on an empty pipe and the loop ends.
    const int fd = i == 0 ? out_.get() : err_.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (append(fd, i == 0 ? stdout_data_ : stderr_data_, i == 1) > 0) {
    }
  }
}

std::string RecordingProcess::stdout_snapshot() const {
  std::lock_guard lock(stdout_mutex_);
  return stdout_data_;
}

std::string RecordingProcess::stderr_snapshot() const {
  std::lock_guard lock(stderr_mutex_);
  return stderr_data_;
}

}  // namespace kelmora::native::capture
