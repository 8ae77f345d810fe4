// kelmora-devicehost --device-set DIR --udid UDID [--refresh-rate N] [--detach]
// kelmora-devicehost --android AVD_DIR --ports CONSOLE,ADB [--gpu MODE] [--share-vid]
//                    [--wipe-data] [--refresh-rate N] [--detach]
// Runs one booted simulated device (the second form: the emulator of an Android AVD,
// android_host.hpp). With --detach the device runs in a new session in the
// background; the command returns once it is ready (0) or has failed (1, reason on stderr).
// The background host is this program again, started with --status-fd: it reports "ok" or
// its failure on that descriptor.
#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "paths/executable.hpp"
#include "platform/devicehost/android_host.hpp"
#include "platform/devicehost/host_server.hpp"
#include "process/spawn.hpp"

using kelmora::platform::devicehost::HostOptions;
using kelmora::platform::devicehost::HostServer;
using kelmora::platform::devicehost::android::AndroidHost;
using kelmora::platform::devicehost::android::AndroidHostOptions;
namespace fd = kelmora::fd;

namespace {

// The descriptor the background host reports on.
constexpr int kStatusFd = 3;

int usage() {
  std::fprintf(stderr,
               "usage: kelmora-devicehost --device-set DIR --udid UDID [--refresh-rate N] [--detach]\n"
               "       kelmora-devicehost --android AVD_DIR --ports CONSOLE,ADB [--gpu MODE] [--share-vid]\n"
               "                          [--wipe-data] [--refresh-rate N] [--detach]\n");
  return 2;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

void report(int fd, const std::string& text) {
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
}

//! Starts the host in the background with `host_args` and waits until it is ready: 0, or 1
//! with the reason on stderr.
int run_detached(std::vector<std::string> host_args) {
  auto self = kelmora::paths::running_executable();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.error().to_string().c_str());
    return 1;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  fd::UniqueFd status_read(pipe_fds[0]), status_write(pipe_fds[1]);
  host_args.insert(host_args.end(), {"--status-fd", std::to_string(kStatusFd)});
  auto child = kelmora::process::spawn(
      self->string(), host_args,
      {.setup =
           [&](posix_spawn_file_actions_t* actions) {
             posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0);
             posix_spawn_file_actions_adddup2(actions, 0, 1);
             posix_spawn_file_actions_adddup2(actions, 0, 2);
             posix_spawn_file_actions_adddup2(actions, status_write.get(), kStatusFd);
           },
       .close_from = kStatusFd + 1,
       .new_session = true});
  if (!child.ok()) {
    std::fprintf(stderr, "start the device host: %s\n", std::strerror(child.error().code));
    return 1;
  }
  // Wait for the device to be ready: an empty read after "ok" or an error text.
  status_write.reset();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(status_read.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  if (text == "ok") return 0;
  ::waitpid(*child, nullptr, 0);
  std::fprintf(stderr, "%s\n", text.empty() ? "the device host ended before it was ready" : text.c_str());
  return 1;
}

//! Serves `host` (HostServer or AndroidHost) once created, reporting readiness on `status`.
template <class Host>
int serve(kelmora::error::Result<std::unique_ptr<Host>> server, fd::UniqueFd status) {
  if (!server.ok()) {
    report(status.get(), server.error().to_string());
    return 1;
  }
  if (auto published = (*server)->publish(); !published.ok()) {
    report(status.get(), published.error().to_string());
    return 1;
  }
  if (status) {
    report(status.get(), "ok");
    status.reset();
  }
  auto ran = (*server)->run();
  if (!ran.ok()) {
    std::fprintf(stderr, "%s\n", ran.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  AndroidHostOptions android;
  bool is_android = false;
  bool detach = false;
  int status_fd = -1;
  std::vector<std::string> host_args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const int start = i;
    const bool has_value = i + 1 < argc;
    if (arg == "--device-set" && has_value) {
      options.device_set = argv[++i];
    } else if (arg == "--udid" && has_value) {
      options.udid = argv[++i];
    } else if (arg == "--android" && has_value) {
      is_android = true;
      android.avd_dir = argv[++i];
    } else if (arg == "--ports" && has_value) {
      std::string_view ports = argv[++i];
      auto comma = ports.find(',');
      if (comma == std::string_view::npos || !parse_port(ports.substr(0, comma), android.console_port) ||
          !parse_port(ports.substr(comma + 1), android.adb_port))
        return usage();
    } else if (arg == "--gpu" && has_value) {
      android.gpu = argv[++i];
    } else if (arg == "--share-vid") {
      android.share_video = true;
    } else if (arg == "--wipe-data") {
      android.wipe_data = true;
    } else if (arg == "--refresh-rate" && has_value) {
      options.refresh_rate = android.refresh_rate = std::strtod(argv[++i], nullptr);
      if (!(options.refresh_rate >= 1 && options.refresh_rate <= 240)) return usage();
    } else if (arg == "--detach") {
      detach = true;
      continue;
    } else if (arg == "--status-fd" && has_value) {
      std::string_view text = argv[++i];
      if (std::from_chars(text.data(), text.data() + text.size(), status_fd).ptr != text.data() + text.size() ||
          status_fd < 0)
        return usage();
      continue;
    } else {
      return usage();
    }
    host_args.insert(host_args.end(), argv + start, argv + i + 1);
  }
  if (is_android ? android.avd_dir.empty() : options.device_set.empty() || options.udid.empty()) return usage();
  if (detach) return run_detached(std::move(host_args));
  fd::UniqueFd status(status_fd);
  // Latency measurement only: stamp every frame and log when each was shown (host_server.hpp).
  if (auto stamps = kelmora::env::get("KELMORA_DEVICEHOST_FRAME_STAMPS"); stamps && !stamps->empty()) {
    options.frame_stamps = android.frame_stamps = *stamps;
  }
  const int code = is_android ? serve(AndroidHost::create(android), std::move(status))
                               : serve(HostServer::create(options), std::move(status));
  // The device is gone: drop cairo's font faces and fontconfig's configuration, which would
  // otherwise live to the end of the process, where a leak checker takes them for leaks.
  cairo_debug_reset_static_data();
  FcFini();
  return code;
}
