#pragma once
// Checks on this process's own threads, for tests that compare thread counts before and after.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace kelmora::testing {

//! Whether some thread of this process is on its way out: the kernel sets PF_EXITING at the
//! start of a thread's exit and lists the thread until its end, so a thread already joined may
//! still be listed for a moment.
inline bool some_thread_exiting() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;  // gone meanwhile
    std::istringstream fields(stat.substr(end + 1));
    std::string skipped;
    for (int i = 0; i < 6; ++i) fields >> skipped;  // state, ppid, pgrp, session, tty, tpgid
    unsigned long flags = 0;
    if (fields >> flags && (flags & kExiting) != 0) return true;
  }
  return false;
}

//! Waits up to `limit` until no thread of this process is exiting; false when one still is.
inline bool wait_until_no_thread_exits(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (some_thread_exiting()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kelmora::testing
