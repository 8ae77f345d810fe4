#pragma once
// The quit key: when standard input is a terminal, "q" or "Q" typed there (or the end of
// that input) asks the service to stop. Keys are read one at a time without echo; the
// interrupt key keeps raising SIGINT.
#include <functional>
#include <memory>
#include <optional>

struct termios;

namespace kelmora::watchdog {

//! Owns the quit-key listener and the terminal modes of standard input as they were before it
//! changed them: when destroyed, stops the listener's thread and joins it, then puts the modes
//! back (immediately, result unchecked). Never destroy it from `on_quit`.
class TerminalGuard {
 public:
  TerminalGuard(TerminalGuard&&) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) noexcept;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard();

 private:
  friend std::optional<TerminalGuard> start_quit_key_listener(std::function<void()> on_quit);
  struct Listener;
  TerminalGuard(const termios& saved, std::unique_ptr<Listener> listener);
  void restore();

  //! Null once moved from.
  std::unique_ptr<termios> saved_;
  std::unique_ptr<Listener> listener_;
};

//! When standard input is a terminal whose modes can be read and changed: switches off
//! canonical input and echo, starts a thread reading it byte by byte and returns the guard
//! that owns it. The thread calls `on_quit` once, on its own thread, for "q"/"Q", end of input or a
//! read error, and then ends. Otherwise returns none and starts nothing. Throws
//! std::system_error (with the terminal restored) when no thread can be started.
std::optional<TerminalGuard> start_quit_key_listener(std::function<void()> on_quit);

}  // namespace kelmora::watchdog
