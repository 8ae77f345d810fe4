/*
 * Checks the process-wide logger from installation to the lines it prints. Since init works only
 * once per process, the output tests run it in a forked child and read that child's standard
 * output through a pipe. The test process itself must stay without a logger, which the check of
 * the state before init relies on.
 */
#include "logging/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/settings.hpp"

namespace kelmora::logging {
namespace {

// Runs `body` in a child process after `init` with the given KELMORA_LOG and returns what
// the child wrote to standard output.
template <class Body>
std::string stdout_of_child(std::optional<std::string> setting, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // The setting has to be in place before init is called.
    if (setting) env::set("KELMORA_LOG", *setting);
    else env::unset("KELMORA_LOG");
    init();
    body();
    // _exit does not flush stdio buffers, so lines still held there would be lost.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only when no write end is left open, so the parent must have closed its own
  // copy before this loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggingTest, InstalledLoggerFiltersAndFormatsLines) {
  auto out = stdout_of_child("warn,kelmora::server=debug", [] {
    info("kelmora::server", "listening on {}", 4310);
    trace("kelmora::server", "hidden trace");
    info("kelmora::api", "hidden info");
    warn("kelmora::api", "slow {}", "request");
    // A failed expectation in the child would not reach the parent's results, so the child exits
    // with 3 and the status check reports it.
    if (enabled(Level::Info, "kelmora::api")) ::_exit(3);
  });
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // "<time> <LEVEL> <target>: <message>", the time as UTC with microseconds.
  const std::string& first = lines[0];
  ASSERT_GE(first.size(), 28u);
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[26], 'Z');
  // The time takes 27 characters, 0 to 26, with Z as the last. A space and the level padded to
  // five follow, hence two blanks before INFO but one before ERROR.
  EXPECT_EQ(first.substr(27), "  INFO kelmora::server: listening on 4310");
  EXPECT_EQ(lines[1].substr(27), "  WARN kelmora::api: slow request");
}

TEST(LoggingTest, DefaultFilterShowsOnlyErrors) {
  // An unset variable and an invalid one must behave alike.
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("loud")}) {
    auto out = stdout_of_child(setting, [] {
      info("kelmora::server", "hidden");
      error("kelmora::server", "broken");
      error("nice::mdns", "hidden");
    });
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines[0].substr(27), " ERROR kelmora::server: broken");
  }
}

TEST(LoggingTest, NothingIsEnabledBeforeInit) { EXPECT_FALSE(enabled(Level::Error, "kelmora")); }

TEST(LoggingDeathTest, SecondInitAborts) {
  // This style runs the death test in a freshly started process, where the first init can succeed
  // and only the second aborts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init();
        init();
      },
      ::testing::KilledBySignal(SIGABRT), "Unable to install global subscriber");
}

}  // namespace
}  // namespace kelmora::logging
