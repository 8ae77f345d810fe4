// simctl spawn <device> log stream: follows the device log from its end and writes each new
// record as one JSON line, until the reader goes away or the device shuts down. The fault
// switch "spawn log stream" adds malformed lines first and can end the stream after N lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "fd/unique_fd.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/tools/xcrun/simctl.hpp"
#include "platform/tools/xcrun/simctl_faults.hpp"
#include "process/child.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kHostCheckInterval = std::chrono::seconds(1);

// Which message types a --level word shows.
bool level_shown(const std::string& level_word, const std::string& message_type) {
  if (message_type == "Debug") return level_word == "debug";
  if (message_type == "Info") return level_word == "debug" || level_word == "info";
  return true;
}

// The lines the "badLines" switch writes before the records: not JSON, broken JSON, and a
// record whose message holds the byte 0xFF.
std::vector<std::string> bad_lines() {
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000000+0000", &utc);
  const std::string record = std::string(R"({"timestamp":")") + stamp +
                             R"(","messageType":"Error","processImagePath":"/usr/libexec/kelmora-logsource",)"
                             R"("processID":)" + std::to_string(::getpid()) +
                             R"(,"subsystem":"com.kelmora.logfault","category":"bytes",)"
                             R"("eventMessage":"undecodable )" + std::string(1, '\xff') +
                             R"( byte","formatString":"%{public}s"})";
  return {"log stream: following the device log", R"({"timestamp": "2026-01-01 00:00:00", "messageType": )", record};
}

int stream_usage(Context& context, const char* text) {
  context.err << "Usage: simctl " << text << "\n";
  return 64;
}

}  // namespace

int log_stream(Context& context, const std::filesystem::path& device_dir, long host_pid,
               std::span<const std::string> args) {
  constexpr const char* kUsage =
      "spawn <device> log stream --style ndjson [--level default|info|debug] [--type log] [--ignore-dropped]";
  std::string level = "default";
  bool ndjson = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--style" && i + 1 < args.size()) {
      ndjson = args[++i] == "ndjson";
    } else if (args[i] == "--level" && i + 1 < args.size()) {
      level = args[++i];
      if (level != "default" && level != "info" && level != "debug") return stream_usage(context, kUsage);
    } else if (args[i] == "--type" && i + 1 < args.size()) {
      if (args[++i] != "log") return stream_usage(context, kUsage);
    } else if (args[i] != "--ignore-dropped") {
      return stream_usage(context, kUsage);
    }
  }
  if (!ndjson) return stream_usage(context, kUsage);

  const auto fault = verb_fault("spawn log stream");
  long written = 0;
  // False once the stream is to end: the switch's line count reached, or the reader gone.
  auto emit = [&](const std::string& line) {
    context.out << line << '\n' << std::flush;
    ++written;
    if (fault && fault->exit_after_lines >= 0 && written >= fault->exit_after_lines) return false;
    return context.out.good();
  };
  if (fault) {
    wait_for_fault(*fault);
    if (fault->exit_after_lines == 0) return 0;
    if (fault->bad_lines)
      for (const auto& line : bad_lines())
        if (!emit(line)) return 0;
  }

  const auto path = devicehost::apps::log_file(device_dir);
  // Only records written from now on, as a live stream shows.
  off_t offset = 0;
  {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) offset = info.st_size;
  }
  std::string pending;
  auto host_checked = std::chrono::steady_clock::now();
  while (true) {
    fd::UniqueFd log(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (log) {
      struct stat info {};
      if (::fstat(log.get(), &info) == 0 && info.st_size < offset) {
        offset = 0;  // erased and begun again
        pending.clear();
      }
      char buffer[16 * 1024];
      ssize_t n;
      while ((n = ::pread(log.get(), buffer, sizeof buffer, offset)) > 0) {
        offset += n;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
    }
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const auto record = kelmora::json::parse_nlohmann(line, false);
      if (!record.is_object()) continue;
      const auto type = record.contains("messageType") && record["messageType"].is_string()
                            ? record["messageType"].get<std::string>()
                            : std::string("Default");
      if (level_shown(level, type) && !emit(line)) return 0;
    }
    // The wait doubles as the check for a reader that went away (a pipe without a reader
    // reports an error on its write end).
    pollfd out{STDOUT_FILENO, 0, 0};
    if (::poll(&out, 1, static_cast<int>(kPollInterval.count())) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)))
      return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - host_checked >= kHostCheckInterval) {
      host_checked = now;
      if (!process::running(host_pid)) return 0;  // the device shut down
    }
  }
}

}  // namespace kelmora::platform::tools::simctl
