#include "native/take_error.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "env/settings.hpp"
#include "native/c_text.hpp"
#include "native/capi/mismatch_marks.hpp"
#include "native/runtime/core_simulator_mismatch.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

std::atomic<bool> RECOVERABLE_RESTART_SCHEDULED{false};

namespace {

void schedule_core_simulator_restart() {
  if (!env::get("KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH")) return;
  if (RECOVERABLE_RESTART_SCHEDULED.exchange(true)) return;
  static constexpr char kLine[] = "CoreSimulator service mismatch detected; restarting kelmora server process.\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::_exit(75);
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace

bool is_core_simulator_service_mismatch(std::string_view message) { return is_core_simulator_mismatch_text(message); }

std::optional<error::AppError> take_error(char* error_text) {
  if (error_text == nullptr) return std::nullopt;
  std::string message = utf8_lossy(error_text);
  const bool mismatch = capi::take_core_simulator_mismatch_mark(error_text);
  zrp_native_free_string(error_text);
  if (mismatch) schedule_core_simulator_restart();
  return error::AppError::native(std::move(message));
}

error::AppError take_error_or_unknown(char* error_text) {
  if (auto error = take_error(error_text)) return std::move(*error);
  return error::AppError::native(std::string(kUnknownNativeError));
}

}  // namespace kelmora::native::bridge
