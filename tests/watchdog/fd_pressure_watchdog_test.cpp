#include "watchdog/fd_pressure_watchdog.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace kelmora::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(FdPressureWatchdogDeathTest, ExitsOnlyAboveTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max < 4200) GTEST_SKIP() << "hard descriptor limit " << limits.rlim_max << " is too low";

  EXPECT_EXIT(
      {
        // Start from the usual default soft limit: raising it is what makes 4097 reachable.
        rlimit low = limits;
        low.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &low);
        raise_open_file_limit();
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur != raised.rlim_max) ::_exit(2);

        // Exactly 4096 entries as any listing sees them, its own descriptor included.
        auto count = count_open_descriptors();
        if (!count) ::_exit(3);
        for (std::size_t i = *count; i < 4096; ++i)
          if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(4);
        if (count_open_descriptors() != 4096u) ::_exit(5);

        auto watchdog = start_fd_pressure_watchdog(5ms, 4096);
        // Twenty rounds at 4096 must pass without an exit; the message below names the count,
        // so an early exit would show 4096.
        std::this_thread::sleep_for(100ms);
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) ::_exit(6);
        while (true) std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(75),
      "^Open file descriptor count reached 4097; restarting kelmora server process\\.\n$");
}

}  // namespace
}  // namespace kelmora::watchdog
