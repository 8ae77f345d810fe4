/*
 * Checks what can be learned about a process from its pid: path, name, resource usage and start
 * time. The path and name tests start real sleep children under a chosen argument zero, and a
 * scoped helper waits until that argument is visible, then kills and reaps the child. Usage
 * figures are computed from fixed texts so the expected numbers are exact; the running test
 * process only shows that a live read succeeds.
 */
#include "platform/process_table.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "process/spawn.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::platform {
namespace {

using testing::IsOk;

// A sleeping child under argument zero `name`, killed and reaped at the end of the scope.
class Sleeper {
 public:
  explicit Sleeper(std::string name) {
    process::SpawnOptions options;
    options.argument_zero = std::move(name);
    const std::string argument_zero = options.argument_zero;
    auto pid = process::spawn("/bin/sleep", {"30"}, options);
    EXPECT_THAT(pid, IsOk());
    // Fatal gtest assertions cannot be used in a constructor, hence the explicit return. pid_ then
    // stays -1, which the destructor takes as nothing to clean up.
    if (!pid.ok()) return;
    pid_ = *pid;
    // The child's arguments appear only once its exec is done: wait for them (bounded).
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 5000; ++i) {
      std::ifstream in(cmdline);
      std::string first;
      // Arguments in cmdline are separated by NUL bytes, so reading up to the first one yields
      // argument zero alone. The file is opened anew in each round to see its current content.
      if (std::getline(in, first, '\0') && first == argument_zero) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the child's arguments did not appear";
  }
  ~Sleeper() {
    // The guard matters: kill(-1, ...) would signal every process this user may signal. Waiting
    // after the kill removes the zombie, so the pid is really gone once the scope ends.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessTable, AnAbsoluteFirstArgumentIsThePath) {
  Sleeper app("/Applications/Notes.app/Notes");
  EXPECT_EQ(process_path(app.pid()), "/Applications/Notes.app/Notes");
  // The name still comes out as sleep, so it does not follow argument zero.
  EXPECT_EQ(process_name(app.pid()), "sleep");
}

TEST(ProcessTable, OtherwiseThePathIsTheExecutables) {
  Sleeper plain("sleep");
  const std::string path = process_path(plain.pid());
  EXPECT_TRUE(path.starts_with("/") && path.ends_with("/sleep")) << path;
  // The slash plus kMaxProcessPath letters is one character over the limit, so this absolute
  // argument is passed over and the executable's path is reported.
  const std::string too_long = "/" + std::string(kMaxProcessPath, 'a');
  Sleeper cut(too_long);
  EXPECT_EQ(process_path(cut.pid()), process_path(plain.pid()));
}

TEST(ProcessTable, NoProcessNoAnswer) {
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483647}}) {
    EXPECT_EQ(process_path(pid), "") << pid;
    EXPECT_EQ(process_name(pid), "") << pid;
  }
  pid_t gone = -1;
  {
    Sleeper reaped("sleep");
    // Read before the scope closes, then queried after the child has been reaped.
    gone = reaped.pid();
  }
  EXPECT_EQ(process_path(gone), "");
}

TEST(ProcessTable, UsageReadsCpuMemoryAndDiskFromTheTexts) {
  // A command name holding blanks and parentheses does not shift the fields.
  const std::string stat = "42 (a b) c) S 1 42 42 0 -1 4194304 10 0 0 0 250 130 0 0 20 0 1 0 98765 1000 10";
  const std::string status = "Name:\tx\nVmHWM:\t    900 kB\nVmRSS:\t    800 kB\nRssAnon:\t 300 kB\nVmSwap:\t 10 kB\n";
  const std::string io = "rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\n";
  // At 100 ticks a second, 250 user ticks are 2.5 s and 130 system ticks are 1.3 s. The footprint
  // is RssAnon plus VmSwap, 300 + 10 = 310 kB, and its lifetime maximum comes from VmHWM.
  const auto usage = process_usage_from_texts(stat, status, io, 100);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->user_time_nanos, 2'500'000'000u);
  EXPECT_EQ(usage->system_time_nanos, 1'300'000'000u);
  EXPECT_EQ(usage->resident_bytes, 800u * 1024);
  EXPECT_EQ(usage->footprint_bytes, 310u * 1024);
  EXPECT_EQ(usage->lifetime_max_footprint_bytes, 900u * 1024);
  EXPECT_EQ(usage->disk_read_bytes, 4096u);
  EXPECT_EQ(usage->disk_written_bytes, 8192u);
  // Without the read_bytes and write_bytes lines there is no result at all, rather than one with
  // zeros.
  EXPECT_FALSE(process_usage_from_texts(stat, status, "rchar: 1\n", 100));
}

TEST(ProcessTable, UsageOfALiveProcessAndNotOfAMissingOne) {
  EXPECT_TRUE(process_usage(::getpid()));
  EXPECT_TRUE(process_start_time(::getpid()));
  EXPECT_FALSE(process_usage(0));
  EXPECT_FALSE(process_usage(2147483647));
}

}  // namespace
}  // namespace kelmora::platform
