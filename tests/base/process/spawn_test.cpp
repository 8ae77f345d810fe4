/*
 * Tests spawn directly, below the run helpers: the caller's setup callback adds the file actions
 * that wire the child's streams, and the caller reaps the returned process id. A failed start
 * comes back as an error instead.
 */
#include "process/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "error/error.hpp"
#include "fd/unique_fd.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::process {
namespace {

// Waits for the child and returns the raw wait status, starting again when a signal interrupts the
// wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Spawn, SetupWiresTheStandardStreams) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fd::UniqueFd read_end(ends[0]), write_end(ends[1]);
  int calls = 0;
  auto pid = spawn("/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", "argument"}, [&](posix_spawn_file_actions_t* actions) {
    ++calls;
    // The copy made as descriptor 1 does not carry close-on-exec, so it stays open in the program
    // while both original ends close.
    posix_spawn_file_actions_adddup2(actions, write_end.get(), 1);
  });
  ASSERT_THAT(pid, testing::IsOk());
  EXPECT_EQ(calls, 1);
  // The read loop ends only when no write end is left open, so ours has to go first.
  write_end.reset();
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int status = reap(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, "argument");
}

TEST(Spawn, FailureIsTheBareSystemError) {
  struct Case {
    const char* program;
    int code;
  };
  const Case cases[] = {{"/nonexistent/kelmora-tool", ENOENT}, {"/dev/null", EACCES}};
  for (const auto& c : cases) {
    auto pid = spawn(c.program, {}, [](posix_spawn_file_actions_t*) {});
    ASSERT_FALSE(pid.ok()) << c.program;
    // One link in the chain means that spawn adds no context of its own.
    EXPECT_EQ(pid.error().chain().size(), 1u) << c.program;
    EXPECT_THAT(pid, testing::HasError(error::system_error(c.code).to_string())) << c.program;
  }
}

}  // namespace
}  // namespace kelmora::process
