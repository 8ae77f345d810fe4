#include "watchdog/quit_key.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelmora {
namespace {

void read_until_quit(std::function<void()> on_quit) {
  while (true) {
    unsigned char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A closed or failing input counts as the quit key: nobody can type it any more.
    if (n <= 0 || (byte & ~0x20) == 'Q') break;
  }
  if (on_quit) on_quit();
}

}  // namespace

TerminalGuard::TerminalGuard(const termios& saved) : saved_(std::make_unique<termios>(saved)) {}
TerminalGuard::TerminalGuard(TerminalGuard&&) noexcept = default;

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& other) noexcept {
  if (this != &other) {
    restore();
    saved_ = std::move(other.saved_);
  }
  return *this;
}

TerminalGuard::~TerminalGuard() { restore(); }

void TerminalGuard::restore() {
  if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, saved_.get());
  saved_.reset();
}

std::optional<TerminalGuard> start_quit_key_listener(std::function<void()> on_quit) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return std::nullopt;

  TerminalGuard guard(saved);
  std::thread(read_until_quit, std::move(on_quit)).detach();
  return guard;
}

}  // namespace kelmora
