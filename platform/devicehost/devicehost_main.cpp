// kelmora-devicehost --device-set DIR --udid UDID [--refresh-rate N] [--detach]
// Runs one booted simulated device. With --detach the device runs in a new session in the
// background; the command returns once it is ready (0) or has failed (1, reason on stderr).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devicehost/host_server.hpp"

using kelmora::platform::devicehost::HostOptions;
using kelmora::platform::devicehost::HostServer;

namespace {

int usage() {
  std::fprintf(stderr, "usage: kelmora-devicehost --device-set DIR --udid UDID [--refresh-rate N] [--detach]\n");
  return 2;
}

void report(int fd, const std::string& text) {
  if (fd < 0) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--device-set" && i + 1 < argc) {
      options.device_set = argv[++i];
    } else if (arg == "--udid" && i + 1 < argc) {
      options.udid = argv[++i];
    } else if (arg == "--refresh-rate" && i + 1 < argc) {
      options.refresh_rate = std::strtod(argv[++i], nullptr);
      if (!(options.refresh_rate >= 1 && options.refresh_rate <= 240)) return usage();
    } else if (arg == "--detach") {
      detach = true;
    } else {
      return usage();
    }
  }
  if (options.device_set.empty() || options.udid.empty()) return usage();
  // Latency measurement only: stamp every frame and log when each was shown (host_server.hpp).
  if (const char* stamps = std::getenv("KELMORA_DEVICEHOST_FRAME_STAMPS"); stamps != nullptr && *stamps != '\0') {
    options.frame_stamps = stamps;
  }

  int status_fd = -1;
  if (detach) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      // Wait for the device to be ready: an empty read after "ok" or an error text.
      ::close(pipe_fds[1]);
      std::string text;
      char buffer[512];
      for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
      if (text == "ok") return 0;
      ::waitpid(child, nullptr, 0);
      std::fprintf(stderr, "%s\n", text.empty() ? "the device host ended before it was ready" : text.c_str());
      return 1;
    }
    ::close(pipe_fds[0]);
    status_fd = pipe_fds[1];
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
  }
  auto server = HostServer::create(options);
  if (!server.ok()) {
    report(status_fd, server.error().to_string());
    return 1;
  }
  if (auto published = (*server)->publish(); !published.ok()) {
    report(status_fd, published.error().to_string());
    return 1;
  }
  if (status_fd >= 0) {
    report(status_fd, "ok");
    ::close(status_fd);
  }
  auto ran = (*server)->run();
  if (!ran.ok()) {
    std::fprintf(stderr, "%s\n", ran.error().to_string().c_str());
    return 1;
  }
  return 0;
}
