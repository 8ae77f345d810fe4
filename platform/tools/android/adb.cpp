// adb: the running emulators of the AVD home, their device shell, the console and the apps.
//   devices [-l]            "List of devices attached", "<serial>\t<state>" (offline until the
//                           emulator is online), an empty line
//   [-s SERIAL | -e] shell [WORD…]   the words joined with single spaces, run by /bin/sh -c with
//                           PATH on the device's commands (standard streams and exit status
//                           passed through); exec-out the same
//   -s SERIAL emu WORD…     one console command over TCP (banner, auth with the token file,
//                           the command); prints the console's reply as it came
//   -s SERIAL install [-r] [-t] [-d] [-g] APK    "Performing Streamed Install", "Success"
//   -s SERIAL uninstall PACKAGE                   "Success"
//   -s SERIAL logcat ARGS…  runs the device's logcat with ARGS
//   get-state, get-serialno, wait-for-device, version, start-server, kill-server
// Errors go to standard error with status 1: "adb: device 'S' not found", "adb: device
// offline", "adb: no devices/emulators found", "adb: more than one device/emulator".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/tools/android/apk.hpp"
#include "platform/tools/android/tool_support.hpp"
#include "process/child.hpp"
#include "process/spawn.hpp"

namespace kelmora::platform::tools::android {
namespace {

namespace apps = devicehost::apps;

// The addressing options that adb() collects before the command word. An unset serial means the
// one running emulator: pick() refuses to choose when there are several.
struct Target {
  // adb() fills this from ANDROID_SERIAL first, where an empty value counts as unset, and a later
  // -s overwrites it.
  std::optional<std::string> serial;  //!< -s, else ANDROID_SERIAL
  bool emulator_only = false;         //!< -e
};

//! The emulator a command addresses, online unless `any_state`.
error::Result<avd::RunningEmulator> pick(const Target& target, bool any_state = false) {
  // With a serial, the number of running emulators does not matter. Without one, exactly one must
  // be running, so two emulators give an error and not the first of the list.
  std::optional<avd::RunningEmulator> chosen;
  if (target.serial) {
    chosen = avd::emulator_by_serial(*target.serial);
    if (!chosen) return error::Error("adb: device '" + *target.serial + "' not found");
  } else {
    auto all = avd::running_emulators();
    if (all.empty()) return error::Error("adb: no devices/emulators found");
    if (all.size() > 1) return error::Error("adb: more than one device/emulator");
    chosen = std::move(all.front());
  }
  // This is tested only after the choice, so a wrong serial is reported as not found and never as
  // offline. The console and the state queries pass `any_state`, because they must work while the
  // emulator is still starting.
  if (!any_state && chosen->record.stage == "offline") return error::Error("adb: device offline");
  return std::move(*chosen);
}

// Every stage other than "offline" reads as "device". pick() makes the same comparison, so an
// emulator listed as "device" is one that a command can address; keep the two in step.
std::string state_word(const avd::EmulatorRecord& record) { return record.stage == "offline" ? "offline" : "device"; }

int devices(const std::vector<std::string>& args) {
  const bool long_form = args.size() > 1 && args[1] == "-l";
  std::string out = "List of devices attached\n";
  int transport = 1;
  for (const auto& e : avd::running_emulators()) {
    if (long_form) {
      std::string serial = e.record.serial();
      // Pads the serial to 23 columns: "emulator-5554" has 13 characters and gets 10 spaces. A
      // serial of 23 or more still gets one space, so the state stays a separate word.
      serial += std::string(serial.size() < 23 ? 23 - serial.size() : 1, ' ');
      // The transport ids count the rows of this listing from 1, so they are not a lasting name
      // for an emulator.
      out += serial + state_word(e.record) + " product:sdk_gphone64_" + e.avd.value("abi.type", "x86_64") +
             " model:" + e.avd.value("hw.device.name") + " device:emu64x transport_id:" + std::to_string(transport++) + "\n";
    } else {
      out += e.record.serial() + "\t" + state_word(e.record) + "\n";
    }
  }
  // The extra newline closes the list, and it is printed even when no emulator runs.
  write_out(out + "\n");
  return 0;
}

//! Runs `line` with the device's shell: /bin/sh -c LINE (an interactive shell without a line),
//! the device's commands on PATH, the emulator named in the environment.
int device_shell(const avd::RunningEmulator& e, const std::optional<std::string>& line,
                 const std::optional<std::string>& input) {
  // A list of changes for the child: names outside the kept prefixes are entered with no value,
  // and kept names are not entered at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // These are matched as prefixes, not whole names, so "LANG" also keeps LANGUAGE and "LC_" keeps
  // LC_ALL. PATH matches none of them.
  static const char* kept_prefixes[] = {"ANDROID_", "KELMORA_", "HOME", "TMPDIR", "LANG", "LC_", "XDG_"};
  for (const auto& entry : *env::snapshot()) {
    const std::string& name = entry.first;
    const bool kept = std::any_of(std::begin(kept_prefixes), std::end(kept_prefixes),
                                  [&](const char* prefix) { return name.starts_with(prefix); });
    if (!kept) environment.emplace_back(name, std::nullopt);
  }
  // If PATH is set here, the loop has already entered it without a value, so it stands in the list
  // twice. Keep this entry after the loop, so that the device's value comes last.
  environment.emplace_back("PATH", avd::device_bin_dir().string());
  // The device's commands are this same program under other names; its main() reads the serial
  // back from this variable.
  environment.emplace_back("KELMORA_ANDROID_SERIAL", e.record.serial());
  environment.emplace_back("KELMORA_ANDROID_AVD_DIR", e.avd.dir.string());
  environment.emplace_back("ANDROID_DATA", "/data");
  environment.emplace_back("EXTERNAL_STORAGE", "/sdcard");
  const auto root = avd::device_dir(e.avd.dir) / "root";
  std::error_code ec;
  // The shell starts in this directory, so it has to exist before the spawn. An error here is not
  // reported on its own: the directory change then fails, and the spawn with it.
  std::filesystem::create_directories(root, ec);

  // A pipe is made only when there is text to feed. O_CLOEXEC matters: if the shell inherited the
  // write end, it would hold its own input open and never reach the end of it. The copy made onto
  // descriptor 0 does not carry the flag.
  int pipe_fds[2] = {-1, -1};
  if (input && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("adb: " + std::string(std::strerror(errno)));
  fd::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  std::vector<std::string> args;
  // Without a line the shell gets no arguments and reads its commands from standard input, so text
  // piped into `adb shell` runs as a script.
  if (line) args = {"-c", *line};
  auto child = process::spawn(
      "/bin/sh", args,
      {.setup =
           [&](posix_spawn_file_actions_t* actions) {
             if (input) {
               posix_spawn_file_actions_adddup2(actions, read_end.get(), 0);
             } else if (line) {
               // A command without input reads from /dev/null and sees the end at once, so it
               // cannot consume the caller's standard input. With neither a line nor input, the
               // shell inherits that stream.
               posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
             }
             posix_spawn_file_actions_addchdir_np(actions, root.c_str());
           },
       .environment = environment});
  if (!child.ok()) return fail("adb: unable to run the device shell: " + std::string(std::strerror(child.error().code)));
  // From here only the shell holds the read end. If this process kept its copy, a shell that exits
  // without reading would leave the loop below blocked once the pipe is full.
  read_end.reset();
  if (input) {
    std::string_view rest = *input;
    // A write may take only part of the text, so the loop goes on with the rest. An interrupted
    // write is repeated; any other failure drops what is left, and the shell's status still
    // decides the result.
    while (!rest.empty()) {
      ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the write end is what tells the shell its input is over. It must happen before the
    // wait, or a command that reads to the end and this process would wait for each other.
    write_end.reset();
  }
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The usual shell convention for a death by signal: SIGTERM, 15, becomes status 143.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// A console session: connect, read the banner, authenticate when asked, send one command and
// read its reply (up to an "OK" line, a "KO" line, a line starting "OK:" or the close).
int console_command(std::uint16_t port, const std::string& command) {
  fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("adb: could not connect to TCP port " + std::to_string(port) + ": " + std::strerror(errno));
  // The limit holds for each receive, not for the whole session. When it runs out, recv fails and
  // read_reply treats that like a closed connection, so a silent console cannot hang the tool.
  timeval timeout{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Lives across calls of read_reply: bytes that arrive behind one reply's last line are kept for
  // the next reply.
  std::string pending;
  // The reply's text and how it ended: 1 OK, -1 KO, 0 closed.
  auto read_reply = [&](std::string& reply) {
    for (;;) {
      std::size_t start = 0;
      // Only complete lines are examined. If "O" and "K\n" arrive separately, the first pass finds
      // no newline and the next one matches the whole line.
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        const std::string trimmed = first == std::string::npos ? "" : line.substr(first);
        // "OK" must be the entire line or be followed by a colon, so ordinary text that merely
        // begins with OK does not end the reply. A line such as "KO: unknown command" ends it as a
        // failure.
        if (trimmed == "OK" || trimmed.starts_with("OK:") || trimmed.starts_with("KO")) {
          // The reply keeps the original bytes, including the closing line and any carriage
          // returns; the trimmed copy serves only for the comparison.
          reply = pending.substr(0, end + 1);
          pending.erase(0, end + 1);
          return trimmed.starts_with("KO") ? -1 : 1;
        }
      }
      char buffer[1024];
      ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Hands over whatever arrived without a closing line, so partial output is still printed.
        reply = std::exchange(pending, {});
        return 0;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  auto send_line = [&](const std::string& text) {
    const std::string bytes = text + "\n";
    // MSG_NOSIGNAL is needed because main() restores the default SIGPIPE action: a console that
    // has hung up would otherwise end the process. A partly sent line counts as a failure.
    return ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  std::string banner;
  // The greeting must itself end with OK. A close, a timeout or a KO at this point means there is
  // no usable console.
  if (read_reply(banner) != 1) return fail("adb: the emulator console did not answer");
  if (banner.find("Authentication required") != std::string::npos) {
    // The token file's trailing whitespace is stripped, because send_line adds the one newline
    // that ends the auth command.
    std::string token = avd::read_file(avd::console_token_path());
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    std::string reply;
    if (!send_line("auth " + token) || read_reply(reply) != 1) {
      write_err(reply);
      return 1;
    }
  }
  if (!send_line(command)) return fail("adb: unable to write to the emulator console");
  std::string reply;
  const int outcome = read_reply(reply);
  write_out(reply);
  // The session is ended politely only after an OK, and not when the emulator has just announced
  // its own end. Only a KO gives status 1; a reply cut short by the close gives 0.
  if (outcome == 1 && reply.find("killing emulator") == std::string::npos) (void)send_line("quit");
  return outcome == -1 ? 1 : 0;
}

// Everything that can refuse the apk runs before the first line of standard output, so a rejected
// file leaves only the error message.
int install(const avd::RunningEmulator& e, const std::vector<std::string>& args) {
  bool replace = false;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-r") {
      replace = true;
    } else if (args[i] == "--user" && i + 1 < args.size()) {
      // Skips the option's value: in `install --user 0 app.apk` the 0 would otherwise be taken for
      // a path first.
      ++i;
    } else if (args[i].starts_with("-")) {
      continue;
    } else {
      // The last word that is not an option wins.
      path = args[i];
    }
  }
  if (!path) return fail("adb: install requires an apk argument");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return fail("adb: failed to stat " + *path + ": No such file or directory");
  auto apk = read_apk(*path);
  if (!apk.ok())
    return fail("adb: failed to install " + *path + ": Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + *path +
                ": " + apk.error().to_string() + "]");
  const auto device = avd::device_dir(e.avd.dir);
  // This check is what gives -r its meaning, as install_apk does not ask whether the package is
  // already there.
  if (!replace && apps::installed_app(device, apk->package))
    return fail("adb: failed to install " + *path + ": Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install " +
                apk->package + " without first uninstalling.]");
  write_out("Performing Streamed Install\n");
  auto installed = install_apk(device, *apk, *path);
  if (!installed.ok())
    return fail("adb: failed to install " + *path + ": Failure [INSTALL_FAILED_INTERNAL_ERROR: " +
                installed.error().to_string() + "]");
  apps::append_log(device, {"system_server", e.record.pid, "android", "PackageManager", "Info", "Installed " + apk->package});
  // `replace` tells the host whether -r was given, not whether an older copy existed: a first
  // install with -r also sends true.
  notify_host(e.avd.dir, {{"type", "install"}, {"package", apk->package}, {"replace", replace}});
  write_out("Success\n");
  return 0;
}

// The package has to be the last word, so -k goes before it.
int uninstall(const avd::RunningEmulator& e, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.back().starts_with("-")) return fail("adb: usage: adb uninstall [-k] PACKAGE");
  const std::string package = args.back();
  const auto device = avd::device_dir(e.avd.dir);
  // Ends the process before its bundle is taken away. This happens even if the package then turns
  // out not to be installed.
  stop_app(device, package);
  // `-k` keeps the app's data.
  const bool keep_data = std::find(args.begin() + 1, args.end() - 1, "-k") != args.end() - 1;
  auto removed = apps::uninstall_bundle(device, package, keep_data);
  // An error and a plain "nothing removed" give the same output, on standard output and with
  // status 1.
  if (!removed.ok() || !*removed) {
    write_out("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
    return 1;
  }
  apps::append_log(device, {"system_server", e.record.pid, "android", "PackageManager", "Info", "Removed " + package});
  notify_host(e.avd.dir, {{"type", "uninstall"}, {"package", package}});
  write_out("Success\n");
  return 0;
}

}  // namespace

int adb(Call& call) {
  Target target;
  if (auto serial = env::get("ANDROID_SERIAL"); serial && !serial->empty()) target.serial = *serial;
  std::vector<std::string> args = call.args;
  std::size_t i = 0;
  // Consumes global options up to the first other word. For `-s emulator-5554 shell -n ls` it
  // stops at index 2, and after the erase args[0] is "shell"; the handlers rely on that and read
  // their own arguments from index 1.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-s" && i + 1 < args.size()) {
      target.serial = args[++i];
    } else if (arg == "-e") {
      target.emulator_only = true;
    } else if ((arg == "-t" || arg == "-H" || arg == "-P" || arg == "-L") && i + 1 < args.size()) {
      // The value is skipped with its option, so `-P 5038 devices` still reaches `devices`.
      ++i;
    } else if (arg == "-d") {
      return fail("adb: no devices found");
    } else if (arg == "-a") {
    } else {
      break;
    }
  }
  args.erase(args.begin(), args.begin() + static_cast<long>(i));
  if (args.empty()) return fail("adb: usage: adb [-s SERIAL] COMMAND …");
  const std::string& command = args[0];
  // The commands from here to `reconnect` come before pick(), so they succeed with no emulator
  // running.
  if (command == "devices") return devices(args);
  if (command == "version") {
    write_out("Android Debug Bridge version 1.0.41\nVersion 35.0.1-kelmora\nInstalled as " +
              (avd::sdk_root() / "platform-tools/adb").string() + "\n");
    return 0;
  }
  if (command == "start-server" || command == "kill-server" || command == "reconnect") return 0;
  // Any state after the prefix waits for the same thing, an emulator that pick() accepts. There is
  // no time limit, and without a serial the wait also goes on while several emulators run.
  if (command.starts_with("wait-for-")) {
    while (!pick(target).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  // Handled ahead of the common pick(), since the console can be addressed while the device is
  // offline. A given serial is not looked up at all: the port comes from its digits.
  if (command == "emu") {
    std::optional<std::string> serial = target.serial;
    if (!serial) {
      auto e = pick(target, true);
      if (!e.ok()) return fail(e.error().message());
      serial = e->record.serial();
    }
    std::string text;
    for (std::size_t k = 1; k < args.size(); ++k) text += (k > 1 ? " " : "") + args[k];
    const std::string prefix = "emulator-";
    // 0 stands for "no console port". "emulator-5554" gives 5554, while "emulator-70000" or a
    // serial without the prefix leaves 0 and is refused below.
    std::uint16_t port = 0;
    if (serial->starts_with(prefix)) {
      const std::string digits = serial->substr(prefix.size());
      auto parsed = env::parse_unsigned_decimal(digits);
      if (parsed && *parsed > 0 && *parsed < 65536) port = static_cast<std::uint16_t>(*parsed);
    }
    if (port == 0) return fail("adb: error: emu command only works on emulators, not " + *serial);
    return console_command(port, text);
  }
  // These two report on an emulator without using its device, so an offline one must be an answer
  // and not an error.
  const bool any_state = command == "get-state" || command == "get-serialno";
  auto e = pick(target, any_state);
  if (!e.ok()) return fail(e.error().message());
  if (command == "get-state") {
    write_out(state_word(e->record) + "\n");
    return 0;
  }
  if (command == "get-serialno") {
    write_out(e->record.serial() + "\n");
    return 0;
  }
  if (command == "shell" || command == "exec-out") {
    std::size_t k = 1;
    bool no_stdin = false;
    // Options count only directly after `shell`: in `shell ls -t` the -t belongs to ls. exec-out
    // passes all its words on.
    while (command == "shell" && k < args.size() && (args[k] == "-n" || args[k] == "-T" || args[k] == "-t" ||
                                                     args[k] == "-tt" || args[k] == "-x")) {
      no_stdin = no_stdin || args[k] == "-n";
      ++k;
    }
    std::optional<std::string> line;
    // The words are joined without quoting, so the device's shell splits and expands them again.
    // With no words the line stays unset, which device_shell takes as a request for an interactive
    // shell.
    for (; k < args.size(); ++k) line = (line ? *line + " " : std::string()) + args[k];
    return device_shell(*e, line, no_stdin ? std::nullopt : call.stdin_text);
  }
  if (command == "install") return install(*e, args);
  if (command == "uninstall") return uninstall(*e, args);
  if (command == "logcat") {
    // Unlike `shell`, each argument is quoted and reaches logcat as one word. `exec` puts logcat
    // in the shell's place, so the status returned is its own.
    std::string line = "exec logcat";
    for (std::size_t k = 1; k < args.size(); ++k) line += " " + shell_quote(args[k]);
    return device_shell(*e, line, std::nullopt);
  }
  return fail("adb: unknown command " + command);
}

}  // namespace kelmora::platform::tools::android
