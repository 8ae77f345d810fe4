#pragma once
// Checks on child processes a test let the code under test start.
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelmora::testing {

//! The process whose id a test tool wrote to `pid_file` is gone: killed and reaped, no zombie.
inline void expect_process_reaped(const std::filesystem::path& pid_file) {
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0) << "no process id in " << pid_file;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace kelmora::testing
