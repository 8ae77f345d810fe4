/*
 * Starts Android emulators as detached processes, waits for them to boot, shuts them down and
 * erases their user data. `boot` spawns the emulator and returns without waiting; a thread per
 * child then reaps it and writes its exit status and last output into `StartedEmulators`.
 * `wait_until_booted` polls the device through adb and also looks at that record, so an early exit
 * is reported before the timeout runs out. The record is shared between callers and reaper
 * threads, and its mutex guards each access.
 */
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
#include "fd/unique_fd.hpp"
#include "paths/state_dirs.hpp"
#include "process/spawn.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

namespace fs = std::filesystem;
using error::AppError;

namespace {

// Names are compared after lower-casing and turning "-" into "_", so an entry with a capital or a
// hyphen could not match.
const std::set<std::string, std::less<>> kGpuModes = {"auto",        "host",    "software", "lavapipe",
                                                      "swiftshader", "swangle", "swiftshader_indirect"};

// An unnamed file for the emulator's output (removed from its directory at once), else none.
fd::UniqueFd unnamed_output_file() {
  // `mkostemp` writes the chosen name over the X's, so the path must be a mutable string, and the
  // `unlink` below then sees the real name. The data lives on until the last descriptor to it is
  // closed.
  std::string path = (paths::temporary_dir() / "kelmora-emulator-XXXXXX").string();
  fd::UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
  if (file) ::unlink(path.c_str());
  return file;
}

// The last `limit` bytes the file holds.
std::string file_tail(int fd, off_t limit) {
  struct stat metadata {};
  if (fd < 0 || ::fstat(fd, &metadata) != 0) return {};
  // With 10000 bytes and a limit of 8192, reading starts at 1808, which may be in the middle of a
  // line.
  const off_t from = metadata.st_size > limit ? metadata.st_size - limit : 0;
  std::string out(static_cast<std::size_t>(metadata.st_size - from), '\0');
  // `pread` leaves the file offset alone; the emulator's output descriptors share it, and moving
  // it would misplace anything still being written by its own children.
  const ssize_t n = ::pread(fd, out.data(), out.size(), from);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Waits for the detached emulator so that its exit leaves no zombie behind, then records how
// it ended and what it wrote last. The thread is detached: it owns all it touches (the pid, the
// output, a shared pointer to the record), so it cannot outlive any of it.
void reap_when_it_ends(pid_t pid, fd::UniqueFd output, std::shared_ptr<StartedEmulators> started) {
  std::thread([pid, output = std::move(output), started = std::move(started)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      // An interrupted wait is retried. Any other failure ends the thread with nothing recorded,
      // and a waiting caller then runs to its deadline.
      if (errno != EINTR) return;
    }
    // Death by a signal is given as 128 plus its number, as shells do: 137 for signal 9.
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    started->ended(pid, code, last_output_lines(file_tail(output.get(), 8192), kEmulatorOutputLines));
  }).detach();
}

}  // namespace

// An unset, blank or non-UTF-8 setting means "host". "SwiftShader-Indirect" is accepted as
// "swiftshader_indirect", while the error text quotes the trimmed setting as the user wrote it.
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
  // Adding 1 to 65535 would wrap to port 0 in 16 bits.
  if (console_port == 65535) return AppError::native("Android emulator console port overflowed while booting.");
  return static_cast<std::uint16_t>(console_port + 1);
}

// Both ports travel in one word, such as "5554,5555", with the console port first.
std::vector<std::string> emulator_arguments(const std::string& avd_name, const std::string& gpu,
                                            std::uint16_t console_port, std::uint16_t adb_port) {
  return {"-avd", avd_name, "-no-window", "-no-audio", "-gpu", gpu,
          "-ports", fmt::format("{},{}", console_port, adb_port), "-share-vid"};
}

void StartedEmulators::started(const std::string& avd_name, long pid, std::uint16_t console_port) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier entry for the AVD, its end included. An empty end means that no exit has
  // been recorded yet.
  starts_[avd_name] = {pid, console_port, std::nullopt};
}

// Matches by pid, not by name: when the AVD was forgotten or started again in the meantime, the
// old process finds no entry and cannot mark the new one as ended. An end already recorded is
// kept, even if the system reuses the pid.
void StartedEmulators::ended(long pid, int status, std::string last_output) {
  std::lock_guard lock(mutex_);
  for (auto& [name, start] : starts_)
    if (start.pid == pid && !start.end) start.end = Ended{start.console_port, status, std::move(last_output)};
}

// Gives none both for an unknown AVD and for one with no recorded exit. The result is a copy made
// under the lock, so it stays valid after `forget`.
std::optional<StartedEmulators::Ended> StartedEmulators::end_of(const std::string& avd_name) const {
  std::lock_guard lock(mutex_);
  const auto found = starts_.find(avd_name);
  return found == starts_.end() ? std::nullopt : found->second.end;
}

void StartedEmulators::forget(const std::string& avd_name) {
  std::lock_guard lock(mutex_);
  starts_.erase(avd_name);
}

// Walks back from the end, and trimming before each cut makes blank lines vanish without counting:
// "a\n\nb\n" with a limit of 2 keeps "b", then "a", and returns "a\nb". The kept views point into
// `output`, which must outlive the call.
std::string last_output_lines(std::string_view output, std::size_t lines) {
  std::vector<std::string_view> kept;
  while (!output.empty() && kept.size() < lines) {
    const auto end = output.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) break;
    output = output.substr(0, end + 1);
    const auto start = output.find_last_of('\n');
    kept.push_back(start == std::string_view::npos ? output : output.substr(start + 1));
    output = start == std::string_view::npos ? std::string_view() : output.substr(0, start);
  }
  std::string out;
  // Lines were collected newest first, so they are joined in reverse to restore their order.
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    if (!out.empty()) out += '\n';
    out += text::trim_unicode(*line);
  }
  return out;
}

error::AppResult<void> start_detached_emulator(const std::string& avd_name, const fs::path& program,
                                               const std::vector<std::string>& args, std::uint16_t console_port,
                                               std::shared_ptr<StartedEmulators> started) {
  fd::UniqueFd output = unnamed_output_file();
  const int output_fd = output.get();
  auto child = process::spawn(program.string(), args,
                              {.setup =
                                   [output_fd](posix_spawn_file_actions_t* actions) {
                                     // Opened for reading and writing because, when there is no
                                     // output file, descriptors 1 and 2 are copied from this one
                                     // and written to.
                                     posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0);
                                     // The copies made by `dup2` do not carry close-on-exec, so
                                     // they survive into the emulator although `output_fd` itself
                                     // has that flag.
                                     posix_spawn_file_actions_adddup2(actions, output_fd >= 0 ? output_fd : 0, 1);
                                     posix_spawn_file_actions_adddup2(actions, output_fd >= 0 ? output_fd : 0, 2);
                                   },
                               .close_from = 3,
                               .new_session = true});
  if (!child.ok())
    return AppError::native(
        fmt::format("Unable to start Android emulator `{}`: {}", avd_name, std::strerror(child.error().code)));
  // Must come before the reaper starts. An emulator that exits at once could otherwise be reaped
  // before its entry exists, and its end would be lost.
  started->started(avd_name, *child, console_port);
  reap_when_it_ends(*child, std::move(output), std::move(started));
  return {};
}

error::AppError ended_while_booting(const std::string& avd_name, const StartedEmulators::Ended& end) {
  if (end.last_output.empty())
    return AppError::native(fmt::format("Android emulator `{}` (console port {}) ended with status {} before it "
                                        "finished booting.",
                                        avd_name, end.console_port, end.status));
  return AppError::native(fmt::format("Android emulator `{}` (console port {}) ended before it finished booting: {}",
                                      avd_name, end.console_port, end.last_output));
}

// Zero or a negative timeout gives `now`, so a waiting loop still makes one attempt. A timeout too
// large to add, such as the maximum nanoseconds, gives the latest time point instead of
// overflowing.
SteadyClock::time_point saturating_deadline(SteadyClock::time_point now, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = SteadyClock::time_point::max() - now;
  if (timeout >= room) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

// `getprop` ends its answer with a newline and prints an empty line for an unset property, hence
// the trim and the exact comparison.
bool boot_completed(std::string_view getprop_output) { return text::trim_unicode(getprop_output) == "1"; }

// Stops at the first file that cannot be removed, leaving the earlier ones deleted; since absent
// files are skipped, a repeated call picks up from there.
error::AppResult<void> remove_user_data(const std::string& avd_name, const fs::path& data_dir) {
  struct stat metadata {};
  if (::stat(data_dir.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
    return AppError::not_found(
        fmt::format("Android AVD `{}` has no data directory at {}.", avd_name, text::utf8_lossy(data_dir.string())));
  for (std::string_view name : kUserDataFiles) {
    const fs::path file = data_dir / name;
    // `lstat` looks at a link itself, so even a link whose target is gone is found and unlinked;
    // the target is left alone.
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
  // A wait that follows looks only at an emulator this boot starts.
  options_.started_emulators->forget(*avd);
  // An AVD that already has a serial counts as success. Nothing is started or recorded, so a
  // following wait relies on polling alone.
  if (resolve_serial(*avd).ok()) return {};
  auto port = console_port_for_avd(*avd);
  if (!port.ok()) return std::move(port).error();
  auto adb_port = adb_port_for_console(*port);
  if (!adb_port.ok()) return std::move(adb_port).error();
  auto gpu = gpu_mode_from_setting(env::get("KELMORA_ANDROID_GPU"));
  if (!gpu.ok()) return std::move(gpu).error();
  return start_detached_emulator(*avd, emulator_path(), emulator_arguments(*avd, *gpu, *port, *adb_port), *port,
                                 options_.started_emulators);
}

error::AppResult<void> AndroidBridge::wait_until_booted(const std::string& id, std::chrono::nanoseconds timeout) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  const auto deadline = saturating_deadline(now(), timeout);
  while (true) {
    // No serial is not an error here, since a starting emulator takes a while to appear in adb;
    // the loop just goes on.
    if (auto serial = resolve_serial(*avd); serial.ok()) {
      auto answer = run_adb({"-s", *serial, "shell", "getprop", "sys.boot_completed"});
      if (answer.ok() && boot_completed(*answer)) {
        // The next listing shows the emulator as running, not the scan made before it was.
        options_.running_emulators->clear();
        options_.started_emulators->forget(*avd);
        return {};
      }
    }
    // An emulator this process started that has ended will not boot.
    if (auto end = options_.started_emulators->end_of(*avd)) {
      // Clears the exit so that a later wait does not report it again; `end` is a copy and stays
      // usable.
      options_.started_emulators->forget(*avd);
      return ended_while_booting(*avd, *end);
    }
    // Checked after the attempt and before the sleep, so a zero timeout still polls once, and a
    // wait can overrun its deadline by a poll interval and the adb calls.
    if (now() >= deadline)
      return AppError::native(fmt::format("Android emulator `{}` did not finish booting in time.", *avd));
    std::this_thread::sleep_for(kBootPollInterval);
  }
}

// Returns once the kill command succeeds, without waiting for the process to exit. The cached scan
// is dropped only then, so a failed kill leaves it as it was.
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
  // Having a serial stands for running: deleting the files then would pull them from under a live
  // emulator.
  if (resolve_serial(*avd).ok())
    return AppError::conflict(fmt::format("Shutdown the Android emulator before erasing it: `kelmora shutdown {}`.", id));
  return remove_user_data(*avd, avd_dir(*avd));
}

}  // namespace kelmora::android
