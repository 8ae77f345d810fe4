// simctl install, uninstall, launch, terminate, openurl, pbcopy, pbpaste, ui and spawn … log
// show (spawn … launchctl: simctl_launchctl.cpp; spawn … log stream: simctl_log_stream.cpp): the apps, pasteboard, appearance and log of one booted device (device_apps.hpp). Each
// change is announced to the device host, which redraws.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>

#include "fd/unique_fd.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "platform/tools/xcrun/simctl.hpp"
#include "platform/tools/xcrun/simctl_faults.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

namespace apps = devicehost::apps;
// Callers complete this with the domain, the code and the closing bracket, for example
// "NSPOSIXErrorDomain, code=1):", and then the reason on the next line.
constexpr const char* kErrorHead = "An error was encountered processing the command (domain=";

//! Ends an app's process and returns once it is gone, so what the verb answers holds: SIGTERM,
//! then SIGKILL if it is still there after two seconds.
void end_app_process(long pid) {
  using namespace std::chrono_literals;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The steady clock keeps the two-second grace period unaffected by changes to the system time.
  const auto hard = std::chrono::steady_clock::now() + 2s;
  bool killed = false;
  // Polls about every two milliseconds. Passing the deadline does not end the loop, it only sends
  // SIGKILL, once, as `killed` records; the return depends on the process being gone.
  while (coresim::process_running(pid)) {
    if (!killed && std::chrono::steady_clock::now() >= hard) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      killed = true;
    }
    ::usleep(2000);
  }
}

// What a verb needs to know about its device, gathered once by `booted_device`. `host` supplies
// the pid and sockets of the device host, and `dir` is the directory under which the app functions
// find state, bundles and log.
struct Booted {
  coresim::DeviceRecord record;
  coresim::HostInfo host;
  std::filesystem::path dir;
};

//! The named booted device; otherwise none, with the tool's answer written and `status` set.
std::optional<Booted> booted_device(Context& context, const std::string& udid, int& status) {
  // The failures get different statuses, which the verbs return as they are: 1 when the catalog
  // cannot be read, 148 when the device is not found, 149 when it is found but has no host.
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto catalog = load_catalog(context);
  if (!catalog) {
    status = 1;
    return std::nullopt;
  }
  auto device = find_device(set, *catalog, udid);
  // The lookup's own error is not printed: whatever went wrong, the answer names the argument as
  // the user typed it.
  if (!device.ok()) {
    context.err << "Invalid device: " << udid << "\n";
    status = 148;
    return std::nullopt;
  }
  // A device counts as booted here when the set has host information for it, not by the state in
  // its record. The UDID comes from the record because the argument may be the word "booted".
  auto host = set.host(device->udid);
  if (!host) {
    context.err << kErrorHead << "com.apple.CoreSimulator.SimError, code=405):\n"
                << "Unable to lookup in current state: Shutdown\n";
    status = 149;
    return std::nullopt;
  }
  return Booted{*device, *host, set.device_dir(device->udid)};
}

int usage(Context& context, const char* text) {
  // Returns the status as well as writing the text, so a verb can reject its arguments with a
  // single return statement.
  context.err << "Usage: simctl " << text << "\n";
  return 64;
}

//! Asks the device host to re-read the app state; a host that does not answer is left alone.
void notify_host(const Booted& device) {
  // Call this after the change has been written, since the host reads the state again on request
  // and would otherwise load the old one. Nothing is reported to the caller: by then the verb's
  // work is done, and a failed redraw must not turn it into an error.
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds, into a zeroed structure, leaves the path
  // terminated.
  std::strncpy(address.sun_path, device.host.socket.c_str(), sizeof address.sun_path - 1);
  // Limits the wait for the reply to two seconds, so a host that accepts the connection but stays
  // silent cannot hang the verb.
  timeval limit{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      devicehost::protocol::write_all(socket.get(), devicehost::protocol::encode(static_cast<std::uint8_t>(
                                                        devicehost::protocol::Type::Reload)))
          .ok()) {
    char reply[64];
    // The content of the reply is not used. The read makes the verb wait until the host has
    // answered, closed the connection or run into the time limit.
    [[maybe_unused]] auto n = ::read(socket.get(), reply, sizeof reply);
  }
}

void springboard_log(const Booted& device, const std::string& category, const std::string& message) {
  apps::springboard_log(device.dir, category, message);
}

}  // namespace

int install(Context& context, std::span<const std::string> args) {
  if (args.size() != 2) return usage(context, "install <device> <path>");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  // The lock can only be taken once the device is known, because it belongs to the device's
  // directory. It lives until the verb returns, so the install and its log line both fall under
  // it.
  apps::StateLock lock(device->dir);
  auto app = apps::install_bundle(device->dir, args[1]);
  if (!app.ok()) {
    context.err << kErrorHead << "IXUserPresentableErrorDomain, code=1):\nThis app could not be installed at this time.\n"
                << app.error().to_string() << "\n";
    return 1;
  }
  springboard_log(*device, "Install", "Installed " + app->bundle_id + " at " + app->path.string());
  notify_host(*device);
  return 0;
}

int uninstall(Context& context, std::span<const std::string> args) {
  if (args.size() != 2) return usage(context, "uninstall <device> <app bundle identifier>");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  apps::StateLock lock(device->dir);
  // The state is read under the lock, changed in memory and written back near the end, so another
  // holder of the lock cannot slip a change in between that this write would undo.
  auto state = apps::read_state(device->dir);
  if (auto running = state.running.find(args[1]); running != state.running.end()) {
    // An entry can outlive its process. A stale one is dropped without a signal or a log line; a
    // live process is ended before its bundle is removed below.
    if (coresim::process_running(running->second)) {
      end_app_process(running->second);
      springboard_log(*device, "Launch", "Terminated " + args[1] + " (pid " + std::to_string(running->second) + ")");
    }
    state.running.erase(running);
  }
  // The foreground can be null, as this very assignment makes it, so it is checked to be an object
  // before its bundle id is read.
  if (state.foreground.is_object() && state.foreground.value("bundleId", "") == args[1]) state.foreground = nullptr;
  auto removed = apps::uninstall_bundle(device->dir, args[1]);
  if (!removed.ok()) {
    context.err << kErrorHead << "NSPOSIXErrorDomain, code=1):\n" << removed.error().to_string() << "\n";
    return 1;
  }
  // A false result is not an error: the log line is left out, but the state is still saved, the
  // host notified and 0 returned.
  if (*removed) springboard_log(*device, "Install", "Uninstalled " + args[1]);
  if (auto written = apps::write_state(device->dir, state); !written.ok()) {
    context.err << written.error().to_string() << "\n";
    return 1;
  }
  notify_host(*device);
  return 0;
}

int get_app_container(Context& context, std::span<const std::string> args) {
  constexpr const char* kUsage = "get_app_container <device> <app bundle identifier> [app | data]";
  if (args.size() != 2 && args.size() != 3) return usage(context, kUsage);
  // With two arguments the kind defaults to "app". It is checked before the device is looked up,
  // so a wrong kind gives the usage status 64 whatever state the device is in.
  const std::string kind = args.size() == 3 ? args[2] : "app";
  if (kind != "app" && kind != "data") return usage(context, kUsage);
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  // This check serves both kinds: an unknown app ends with status 2 before any data container is
  // asked for.
  auto app = apps::launchable_app(device->dir, args[1]);
  if (!app) {
    context.err << kErrorHead << "NSPOSIXErrorDomain, code=2):\nFailed to get the container of " << args[1]
                << ": No such file or directory\n";
    return 2;
  }
  if (kind == "app") {
    context.out << app->path.string() << "\n";
    return 0;
  }
  // Only the data branch takes the lock; the app's path was already in the record found above.
  apps::StateLock lock(device->dir);
  auto dir = apps::data_container(device->dir, args[1]);
  if (!dir.ok()) {
    context.err << kErrorHead << "NSPOSIXErrorDomain, code=1):\n" << dir.error().to_string() << "\n";
    return 1;
  }
  context.out << dir->string() << "\n";
  return 0;
}

int launch(Context& context, std::span<const std::string> args) {
  // Unless the options name files, the app's output is discarded.
  std::string out_path = "/dev/null", err_path = "/dev/null";
  bool terminate_running = false;
  // Declared outside the loop because it afterwards marks the device argument: for
  // `--stdout=/tmp/o booted com.example.app` it stops at 1, so the device is args[1] and the
  // bundle id args[2].
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    // Both prefixes are nine characters long, so `--stdout=/tmp/o` leaves "/tmp/o". The two
    // console options are accepted and have no effect.
    if (args[i].starts_with("--stdout=")) out_path = args[i].substr(9);
    else if (args[i].starts_with("--stderr=")) err_path = args[i].substr(9);
    else if (args[i] == "--terminate-running-process") terminate_running = true;
    else if (args[i] == "--console" || args[i] == "--console-pty") continue;
    else return usage(context, "launch [--stdout=<path>] [--stderr=<path>] <device> <app bundle identifier>");
  }
  // The subtraction cannot wrap below zero, because the loop stops at the end of the arguments at
  // the latest.
  if (args.size() - i < 2) return usage(context, "launch [--stdout=<path>] [--stderr=<path>] <device> <app bundle identifier>");
  int status = 0;
  auto device = booted_device(context, args[i], status);
  if (!device) return status;
  const std::string& bundle_id = args[i + 1];
  // This is decided before the app lookup, as no process is started for the browser. The output
  // options and the terminate option therefore have no effect on it.
  if (bundle_id == apps::kBrowserBundleId) {
    // The browser page belongs to the system shell's process.
    if (auto shown = apps::show_browser(device->dir); !shown.ok()) {
      context.err << kErrorHead << "NSPOSIXErrorDomain, code=1):\n" << shown.error().to_string() << "\n";
      return 1;
    }
    springboard_log(*device, "Launch", "Launched " + bundle_id);
    notify_host(*device);
    // The pid reported is the device host's, in the same "bundle id: pid" form as for an app with
    // a process of its own.
    context.out << bundle_id << ": " << device->host.pid << "\n";
    return 0;
  }
  auto app = apps::launchable_app(device->dir, bundle_id);
  if (!app) {
    context.err << kErrorHead << "FBSOpenApplicationServiceErrorDomain, code=4):\n"
                << "The request to open \"" << bundle_id << "\" failed.\n"
                << "The operation couldn't be completed. Application info provider (FBSApplicationLibrary) returned nil for \""
                << bundle_id << "\"\n";
    return 4;
  }
  if (terminate_running) {
    // The running instance ends first, so the launch starts a new process.
    apps::StateLock lock(device->dir);
    // The lock covers only this block and is gone when `launch_app` runs. That function is not
    // given this copy of the state, so the removed entry has to be written to the device directory
    // before the launch.
    auto state = apps::read_state(device->dir);
    if (auto running = state.running.find(bundle_id); running != state.running.end()) {
      if (coresim::process_running(running->second)) {
        end_app_process(running->second);
        springboard_log(*device, "Launch",
                        "Terminated " + bundle_id + " (pid " + std::to_string(running->second) + ")");
      }
      state.running.erase(running);
      if (auto written = apps::write_state(device->dir, state); !written.ok()) {
        context.err << written.error().to_string() << "\n";
        return 1;
      }
    }
  }
  auto pid = apps::launch_app(device->dir, device->record.udid, *app, {.stdout_path = out_path, .stderr_path = err_path});
  if (!pid.ok()) {
    context.err << kErrorHead << "NSPOSIXErrorDomain, code=1):\n" << pid.error().message() << "\n";
    return 1;
  }
  notify_host(*device);
  context.out << bundle_id << ": " << *pid << "\n";
  return 0;
}

int terminate(Context& context, std::span<const std::string> args) {
  if (args.size() != 2) return usage(context, "terminate <device> <app bundle identifier>");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  apps::StateLock lock(device->dir);
  auto state = apps::read_state(device->dir);
  // The browser page has no process of its own to signal, so closing it means clearing the
  // foreground. If it is not in the foreground, the request falls through to the ordinary lookup
  // of running apps.
  if (args[1] == apps::kBrowserBundleId && state.foreground.is_object() && state.foreground.value("kind", "") == "browser") {
    state.foreground = nullptr;  // the browser page closes
    springboard_log(*device, "Launch", "Terminated " + args[1]);
    if (auto written = apps::write_state(device->dir, state); !written.ok()) {
      context.err << written.error().to_string() << "\n";
      return 1;
    }
    notify_host(*device);
    return 0;
  }
  auto running = state.running.find(args[1]);
  // A missing entry and one whose process has already ended get the same answer, status 3. The
  // stale entry stays in the file, since nothing is written on this path.
  if (running == state.running.end() || !coresim::process_running(running->second)) {
    context.err << kErrorHead << "com.apple.CoreSimulator.SimError, code=164):\nfound nothing to terminate\n";
    return 3;
  }
  // The process is ended first, so the state never records the app as gone while it still runs.
  // The entry is erased only after the log line, which still reads the pid through the iterator.
  end_app_process(running->second);
  springboard_log(*device, "Launch", "Terminated " + args[1] + " (pid " + std::to_string(running->second) + ")");
  state.running.erase(running);
  if (state.foreground.is_object() && state.foreground.value("bundleId", "") == args[1]) state.foreground = nullptr;
  if (auto written = apps::write_state(device->dir, state); !written.ok()) {
    context.err << written.error().to_string() << "\n";
    return 1;
  }
  notify_host(*device);
  return 0;
}

int openurl(Context& context, std::span<const std::string> args) {
  if (args.size() != 2) return usage(context, "openurl <device> <URL>");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  const std::string& url = args[1];
  // The result has two levels: an error means the attempt itself failed, while a false value means
  // it went through but the URL was not opened. Both end with status 1, under different domains.
  auto opened = apps::open_url(device->dir, device->record.udid, url);
  if (!opened.ok()) {
    context.err << kErrorHead << "NSPOSIXErrorDomain, code=1):\n" << opened.error().message() << "\n";
    return 1;
  }
  if (!*opened) {
    context.err << kErrorHead << "NSOSStatusErrorDomain, code=-10814):\nSimulator device failed to open " << url << ".\n";
    return 1;
  }
  notify_host(*device);
  return 0;
}

int pbcopy(Context& context, std::span<const std::string> args) {
  if (args.size() != 1) return usage(context, "pbcopy <device>");
  // Standard input is read to its end before the device is checked, so a program piping text in
  // can finish writing even when the device turns out to be invalid.
  std::string text((std::istreambuf_iterator<char>(std::cin)), {});
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  {
    // The inner block ends the lock's life before the host is notified. The whole state is read
    // first because it is written back as a whole; only the pasteboard changes.
    apps::StateLock lock(device->dir);
    auto state = apps::read_state(device->dir);
    state.pasteboard = std::move(text);
    if (auto written = apps::write_state(device->dir, state); !written.ok()) {
      context.err << written.error().to_string() << "\n";
      return 1;
    }
  }
  notify_host(*device);
  return 0;
}

int pbpaste(Context& context, std::span<const std::string> args) {
  if (args.size() != 1) return usage(context, "pbpaste <device>");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  apps::StateLock lock(device->dir);
  // The text is printed exactly as stored, with no newline added, so what a script pastes equals
  // what was copied.
  context.out << apps::read_state(device->dir).pasteboard;
  return 0;
}

int ui(Context& context, std::span<const std::string> args) {
  if (args.size() < 2 || args.size() > 3 || args[1] != "appearance") return usage(context, "ui <device> appearance [light|dark]");
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  // Support affects the two forms differently: on a watch, reading prints "unsupported" and ends
  // with 0, while setting fails with status 1.
  const bool supported = device->record.family != "Apple Watch";
  apps::StateLock lock(device->dir);
  auto state = apps::read_state(device->dir);
  if (args.size() == 2) {
    context.out << (supported ? state.appearance : "unsupported") << "\n";
    return 0;
  }
  // Checked after the device lookup, so with both a bad device and a bad value the device's status
  // is returned.
  if (args[2] != "light" && args[2] != "dark") return usage(context, "ui <device> appearance [light|dark]");
  // Setting has a fault switch of its own, so that a test can fail it after a good read.
  if (auto fault = verb_fault("ui appearance set")) {
    wait_for_fault(*fault);
    if (fault->status) {
      context.out << fault->stdout_text;
      context.err << fault->stderr_text;
      return *fault->status;
    }
  }
  if (!supported) {
    context.err << kErrorHead << "com.apple.CoreSimulator.SimError, code=405):\n"
                << "Appearance is not supported by this device.\n";
    return 1;
  }
  state.appearance = args[2];
  if (auto written = apps::write_state(device->dir, state); !written.ok()) {
    context.err << written.error().to_string() << "\n";
    return 1;
  }
  notify_host(*device);
  return 0;
}

int spawn(Context& context, std::span<const std::string> args) {
  constexpr const char* kUsage =
      "spawn <device> log show --style ndjson [--last <n>s] [--info] [--debug] | "
      "spawn <device> log stream --style ndjson [--level default|info|debug] [--type log] [--ignore-dropped] | "
      "spawn <device> launchctl print user/501[/<service>] | "
           "spawn <device> launchctl getenv <name>";
  // Two of the three commands are handed on once the device is resolved, without the words already
  // matched: `booted launchctl getenv HOME` passes on just `getenv HOME`. Only `log show` is
  // carried out in this function.
  if (args.size() >= 2 && args[1] == "launchctl") {
    int status = 0;
    auto device = booted_device(context, args[0], status);
    if (!device) return status;
    return launchctl(context, device->host.socket, device->host.inspector_socket, args.subspan(2));
  }
  if (args.size() >= 3 && args[1] == "log" && args[2] == "stream") {
    int status = 0;
    auto device = booted_device(context, args[0], status);
    if (!device) return status;
    return log_stream(context, device->dir, device->host.pid, args.subspan(3));
  }
  if (args.size() < 3 || args[1] != "log" || args[2] != "show") return usage(context, kUsage);
  // Zero means that no `--last` was given; an explicit value has to be positive, so the two cannot
  // be confused.
  long window_sec = 0;
  bool info = false, debug = false, ndjson = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--style" && i + 1 < args.size()) {
      // Another style is not refused here but noted as false, so the last `--style` decides.
      ndjson = args[++i] == "ndjson";
    } else if (args[i] == "--last" && i + 1 < args.size()) {
      const std::string& value = args[++i];
      char* end = nullptr;
      window_sec = std::strtol(value.c_str(), &end, 10);
      // The number must be followed by exactly "s". "30s" gives 30 with "s" left over and passes;
      // "30" and "30m" fail on what is left, "s" has no digits, and "0s" is not positive.
      if (end == value.c_str() || std::string_view(end) != "s" || window_sec <= 0) return usage(context, kUsage);
    } else if (args[i] == "--info") {
      info = true;
    } else if (args[i] == "--debug") {
      debug = true;
    } else {
      return usage(context, kUsage);
    }
  }
  // Refuses both a missing `--style` and a style other than ndjson, the one output format written
  // below.
  if (!ndjson) return usage(context, kUsage);
  int status = 0;
  auto device = booted_device(context, args[0], status);
  if (!device) return status;
  // A lower time limit in nanoseconds since the Unix epoch. If the clock stands at 1,000 seconds,
  // `--last 30s` gives 970,000,000,000; without `--last` it stays 0.
  std::int64_t since = 0;
  if (window_sec > 0) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    since = now - static_cast<std::int64_t>(window_sec) * 1'000'000'000;
  }
  for (const auto& record : apps::read_log(device->dir, since)) {
    // A record without a message type counts as Default and is shown. The two switches are
    // independent: `--debug` alone still leaves Info records out, and levels other than these two
    // always pass.
    const std::string level = record.value("messageType", "Default");
    if ((level == "Info" && !info) || (level == "Debug" && !debug)) continue;
    // One record per line, as ndjson requires. Invalid UTF-8 is to be replaced, so that one
    // damaged message does not cost the rest of the output.
    context.out << kelmora::json::dump(record, kelmora::json::InvalidUtf8::replace) << "\n";
  }
  return 0;
}

}  // namespace kelmora::platform::tools::simctl
