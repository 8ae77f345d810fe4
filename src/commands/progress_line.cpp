#include "commands/progress_line.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "service_client/device_selection.hpp"

namespace kelmora::commands {

ProgressLine::ProgressLine(std::string what, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  // For a person watching: scripts that read standard error from a pipe or a file get only errors.
  if (::isatty(STDERR_FILENO) != 1) return;
  thread_ = std::jthread([this, what = std::move(what), first, every](std::stop_token stop) {
    const auto began = std::chrono::steady_clock::now();
    auto next = began + first;
    std::unique_lock lock(mutex_);
    // The wait ends early, with true, only when the work is done.
    while (!wake_.wait_until(lock, stop, next, [&stop] { return stop.stop_requested(); })) {
      const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
      const std::string line = next == began + first ? fmt::format("{} \u2026\n", what)
                                                     : fmt::format("{} \u2026 {} s\n", what, ran.count());
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      next += every;
    }
  });
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::string device_label(const std::optional<std::string>& given, const std::string& udid) {
  std::string_view name = given ? std::string_view(*given) : std::string_view(udid);
  if (service_client::is_android_device_id(name)) name.remove_prefix(std::string_view("android:").size());
  return std::string(name);
}

}  // namespace kelmora::commands
