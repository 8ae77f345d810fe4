#include "android/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "android/bridge.hpp"
#include "env/settings.hpp"
#include "process/spawn.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

namespace fs = std::filesystem;
using error::AppError;

namespace {

const std::set<std::string, std::less<>> kGpuModes = {"auto",        "host",    "software", "lavapipe",
                                                      "swiftshader", "swangle", "swiftshader_indirect"};

// Waits for the detached emulator so that its exit leaves no zombie behind.
void reap_when_it_ends(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

error::AppResult<std::string> gpu_mode_from_setting(const std::optional<std::string>& setting) {
  std::string chosen = "host";
  if (setting && text::is_valid_utf8(*setting)) {
    const std::string_view trimmed = text::trim_unicode(*setting);
    if (!trimmed.empty()) chosen = std::string(trimmed);
  }
  std::string normalized = text::ascii_lower(chosen);
  for (char& c : normalized)
    if (c == '-') c = '_';
  if (!kGpuModes.contains(normalized))
    return AppError::native(fmt::format("Unsupported Android emulator GPU mode `{}`. Use auto, host, software, lavapipe, "
                                        "swiftshader, swangle, or swiftshader_indirect.",
                                        chosen));
  return normalized;
}

error::AppResult<std::uint16_t> adb_port_for_console(std::uint16_t console_port) {
  if (console_port == 65535) return AppError::native("Android emulator console port overflowed while booting.");
  return static_cast<std::uint16_t>(console_port + 1);
}

std::vector<std::string> emulator_arguments(const std::string& avd_name, const std::string& gpu,
                                            std::uint16_t console_port, std::uint16_t adb_port) {
  return {"-avd", avd_name, "-no-window", "-no-audio", "-gpu", gpu,
          "-ports", fmt::format("{},{}", console_port, adb_port), "-share-vid"};
}

error::AppResult<void> start_detached_emulator(const std::string& avd_name, const fs::path& program,
                                               const std::vector<std::string>& args) {
  auto started = process::spawn(program.string(), args,
                                {.setup =
                                     [](posix_spawn_file_actions_t* actions) {
                                       posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0);
                                       posix_spawn_file_actions_adddup2(actions, 0, 1);
                                       posix_spawn_file_actions_adddup2(actions, 0, 2);
                                     },
                                 .close_from = 3,
                                 .new_session = true});
  if (!started.ok())
    return AppError::native(
        fmt::format("Unable to start Android emulator `{}`: {}", avd_name, std::strerror(started.error().code)));
  reap_when_it_ends(*started);
  return {};
}

SteadyClock::time_point saturating_deadline(SteadyClock::time_point now, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = SteadyClock::time_point::max() - now;
  if (timeout >= room) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

bool boot_completed(std::string_view getprop_output) { return text::trim_unicode(getprop_output) == "1"; }

error::AppResult<void> remove_user_data(const std::string& avd_name, const fs::path& data_dir) {
  struct stat metadata {};
  if (::stat(data_dir.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
    return AppError::not_found(
        fmt::format("Android AVD `{}` has no data directory at {}.", avd_name, text::utf8_lossy(data_dir.string())));
  for (std::string_view name : kUserDataFiles) {
    const fs::path file = data_dir / name;
    if (::lstat(file.c_str(), &metadata) != 0) continue;
    if (::unlink(file.c_str()) != 0)
      return AppError::native(
          fmt::format("Unable to remove {}: {}", text::utf8_lossy(file.string()), std::strerror(errno)));
  }
  return {};
}

// The bridge's operations.

error::AppResult<void> AndroidBridge::boot(const std::string& id) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  if (resolve_serial(*avd).ok()) return {};
  auto port = console_port_for_avd(*avd);
  if (!port.ok()) return std::move(port).error();
  auto adb_port = adb_port_for_console(*port);
  if (!adb_port.ok()) return std::move(adb_port).error();
  auto gpu = gpu_mode_from_setting(env::get("KELMORA_ANDROID_GPU"));
  if (!gpu.ok()) return std::move(gpu).error();
  return start_detached_emulator(*avd, emulator_path(), emulator_arguments(*avd, *gpu, *port, *adb_port));
}

error::AppResult<void> AndroidBridge::wait_until_booted(const std::string& id, std::chrono::nanoseconds timeout) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  const auto deadline = saturating_deadline(now(), timeout);
  while (true) {
    if (auto serial = resolve_serial(*avd); serial.ok()) {
      auto answer = run_adb({"-s", *serial, "shell", "getprop", "sys.boot_completed"});
      if (answer.ok() && boot_completed(*answer)) {
        // The next listing shows the emulator as running, not the scan made before it was.
        options_.running_emulators->clear();
        return {};
      }
    }
    if (now() >= deadline)
      return AppError::native(fmt::format("Android emulator `{}` did not finish booting in time.", *avd));
    std::this_thread::sleep_for(kBootPollInterval);
  }
}

error::AppResult<void> AndroidBridge::shutdown(const std::string& id) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  auto serial = resolve_serial(*avd);
  if (!serial.ok()) return std::move(serial).error();
  auto killed = run_adb({"-s", *serial, "emu", "kill"});
  if (!killed.ok()) return std::move(killed).error();
  options_.running_emulators->clear();
  return {};
}

error::AppResult<void> AndroidBridge::erase(const std::string& id) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  if (resolve_serial(*avd).ok()) return AppError::bad_request("Shutdown the Android emulator before erasing it.");
  return remove_user_data(*avd, avd_dir(*avd));
}

}  // namespace kelmora::android
