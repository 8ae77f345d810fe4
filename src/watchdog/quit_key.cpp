/*
 * Reads single keys from the terminal on a separate thread and calls a function when the quit key
 * arrives. Starting it saves the terminal modes, changes them, and then launches the reader; the
 * returned guard undoes this in reverse. The thread waits on standard input and on a pipe
 * together, so the guard can wake it without a key press.
 */
#include "watchdog/quit_key.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "fd/unique_fd.hpp"

namespace kelmora::watchdog {

// The reader thread and the pipe whose write end wakes it for good.
struct TerminalGuard::Listener {
  fd::UniqueFd wake_read, wake_write;
  std::thread thread;

  // The byte is never read, so the pipe stays readable and the reader sees it even if it was busy
  // when the byte came.
  void stop() {
    if (!thread.joinable()) return;
    char byte = 0;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }
};

namespace {

void read_until_quit(int wake, std::function<void()> on_quit) {
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Stopped by the guard: no quit.
    if (ready > 0 && fds[1].revents != 0) return;
    unsigned char byte = 0;
    // After a failed poll, errno still holds that error, and the -1 leads to the quit below.
    ssize_t n = ready < 0 ? -1 : ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A closed or failing input counts as the quit key: nobody can type it any more.
    if (n <= 0 || (byte & ~0x20) == 'Q') break;
  }
  if (on_quit) on_quit();
}

}  // namespace

TerminalGuard::TerminalGuard(const termios& saved, std::unique_ptr<Listener> listener)
    : saved_(std::make_unique<termios>(saved)), listener_(std::move(listener)) {}
TerminalGuard::TerminalGuard(TerminalGuard&&) noexcept = default;

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& other) noexcept {
  if (this != &other) {
    restore();
    saved_ = std::move(other.saved_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

TerminalGuard::~TerminalGuard() { restore(); }

// The thread is joined before its pipe is closed and the modes are put back. Clearing both
// pointers makes a second call, or one on a moved-from guard, do nothing.
void TerminalGuard::restore() {
  if (listener_) listener_->stop();
  listener_.reset();
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, saved_.get());
  saved_.reset();
}

std::optional<TerminalGuard> start_quit_key_listener(std::function<void()> on_quit) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "quit-key pipe");
  auto listener = std::make_unique<TerminalGuard::Listener>();
  listener->wake_read.reset(pipe_fds[0]);
  listener->wake_write.reset(pipe_fds[1]);
  termios keys = saved;
  // Without ICANON a key arrives before Enter is pressed; ISIG is left alone, so the interrupt key
  // still works.
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return std::nullopt;

  // Built before the thread starts, so that its destructor restores the modes if std::thread
  // throws.
  TerminalGuard guard(saved, nullptr);
  listener->thread = std::thread(read_until_quit, listener->wake_read.get(), std::move(on_quit));
  guard.listener_ = std::move(listener);
  return guard;
}

}  // namespace kelmora::watchdog
