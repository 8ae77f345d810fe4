#include "watchdog/quit_key.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace kelmora::watchdog {
namespace {

using namespace std::chrono_literals;

// Child-side helpers: the quit-key tests run in death-test children because they replace
// standard input and leave a reader thread behind. Failures are reported as exit statuses.
void check(bool ok, int status) {
  if (!ok) ::_exit(status);
}

tcflag_t local_modes() {
  termios modes{};
  check(::tcgetattr(STDIN_FILENO, &modes) == 0, 20);
  return modes.c_lflag;
}

// Makes the slave side of a new pseudo-terminal standard input; returns the master side.
int terminal_as_stdin() {
  int master = -1, slave = -1;
  check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, 21);
  check(::dup2(slave, STDIN_FILENO) == STDIN_FILENO, 22);
  ::close(slave);
  check((local_modes() & (ECHO | ICANON)) == (ECHO | ICANON), 23);
  return master;
}

class QuitKeyDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitKeyDeathTest, QuitKeyFiresOnceAndTheGuardRestoresTheTerminal) {
  // Bytes before the quit key are ignored, including 'Q' with the high bit set.
  for (std::string typed : {"xQ", "x\xd1q"}) {
    EXPECT_EXIT(
        {
          int master = terminal_as_stdin();
          std::atomic<int> calls{0};
          std::promise<void> quit;
          auto guard = start_quit_key_listener([&] {
            if (++calls == 1) quit.set_value();
          });
          check(guard.has_value(), 10);

          termios modes{};
          ::tcgetattr(STDIN_FILENO, &modes);
          check((modes.c_lflag & (ECHO | ICANON)) == 0, 11);
          check((modes.c_lflag & ISIG) != 0, 12);  // Ctrl-C still raises SIGINT
          check(modes.c_cc[VMIN] == 1 && modes.c_cc[VTIME] == 0, 13);

          check(::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()), 14);
          check(quit.get_future().wait_for(10s) == std::future_status::ready, 15);
          // The listener fired on the last byte, so it consumed everything typed before it.
          int pending = -1;
          check(::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending == 0, 16);
          check(calls == 1, 17);

          guard.reset();
          check((local_modes() & (ECHO | ICANON)) == (ECHO | ICANON), 18);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << typed;
  }
}

TEST_F(QuitKeyDeathTest, EndOfInputCountsAsQuit) {
  EXPECT_EXIT(
      {
        int master = terminal_as_stdin();
        std::promise<void> quit;
        auto guard = start_quit_key_listener([&] { quit.set_value(); });
        check(guard.has_value(), 10);
        ::close(master);
        check(quit.get_future().wait_for(10s) == std::future_status::ready, 11);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(QuitKeyDeathTest, NoListenerWithoutATerminal) {
  EXPECT_EXIT(
      {
        int null = ::open("/dev/null", O_RDONLY);
        check(null >= 0 && ::dup2(null, STDIN_FILENO) == STDIN_FILENO, 10);
        auto guard = start_quit_key_listener([] { ::_exit(11); });
        check(!guard.has_value(), 12);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelmora::watchdog
