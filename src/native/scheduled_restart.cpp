#include "native/scheduled_restart.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "env/settings.hpp"

namespace kelmora::native::bridge {

std::atomic<bool> RECOVERABLE_RESTART_SCHEDULED{false};

namespace {
constexpr int kRestartStatus = 75;
constexpr auto kRestartDelay = std::chrono::milliseconds(100);
}  // namespace

void schedule_core_simulator_restart() {
  if (!env::get("KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH")) return;
  if (RECOVERABLE_RESTART_SCHEDULED.exchange(true)) return;
  static constexpr char kLine[] = "CoreSimulator service mismatch detected; restarting kelmora server process.\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
  try {
    // Detached on purpose: the thread touches no object and ends the process with `_exit`,
    // which runs no destructors or exit handlers, so nothing it could race is torn down under
    // it; and the process ends with it, so there is nothing to join.
    std::thread([] {
      std::this_thread::sleep_for(kRestartDelay);
      ::_exit(kRestartStatus);
    }).detach();
  } catch (const std::system_error&) {
    ::_exit(kRestartStatus);
  }
}

}  // namespace kelmora::native::bridge
