// emulator: lists the AVDs and starts the emulator of one.
//   -list-avds        the AVD names, one a line, in byte order
//   -version          the emulator's version
//   -avd NAME | @NAME [-ports CONSOLE,ADB | -port CONSOLE] [-gpu MODE] [-share-vid] [-wipe-data]
//                     [-no-window] [-no-audio] [-no-snapshot…] [-no-boot-anim] [-read-only] …
//                     becomes the AVD's emulator: the device host in Android mode, in a session
//                     of its own (unless it leads one already) with descriptors 0-2 alone, in
//                     this same process, so whoever started the emulator reaps it when it
//                     ends. Without ports the first free pair from 5554 is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fd/unique_fd.hpp"
#include "platform/tools/android/tool_support.hpp"

namespace kelmora::platform::tools::android {
namespace {

// The -gpu values that are accepted. The chosen word is handed to the device host unchanged, and
// any other word ends the call with an error.
const std::set<std::string> kGpuModes = {"auto",  "auto-no-window", "host",   "software", "lavapipe",
                                         "swiftshader", "swangle", "swiftshader_indirect", "angle_indirect",
                                         "guest", "off"};
// Options that take no value. The parser handles -share-vid and -wipe-data before it looks here;
// the rest are accepted and then ignored, so that existing command lines keep working.
const std::set<std::string> kFlags = {"-no-window", "-no-audio", "-noaudio", "-share-vid", "-wipe-data",
                                      "-no-snapshot", "-no-snapshot-load", "-no-snapshot-save", "-no-boot-anim",
                                      "-read-only", "-verbose", "-no-metrics", "-delay-adb", "-no-passive-gps",
                                      "-writable-system", "-netfast", "-no-cache", "-show-kernel"};
// Options that are accepted together with the argument after them, and both are ignored. Given
// last, without a value, such an option ends up in the invalid parameter error.
const std::set<std::string> kValued = {"-memory", "-cores", "-skin", "-dns-server", "-camera-back", "-camera-front",
                                       "-netspeed", "-netdelay", "-feature", "-grpc", "-idle-grpc-timeout",
                                       "-partition-size", "-sdcard", "-timezone", "-logcat", "-accel", "-engine"};

// Returns 1, the exit status, so that a check can report and leave in one return statement.
int error(const std::string& text) {
  write_err("ERROR   | " + text + "\n");
  return 1;
}

// The whole text has to be a decimal number from 1 to 65535. The check of `end` turns down
// "5554x", and `ec` catches an empty text, a sign and a number too large for unsigned. The range
// is tested before the cast, which would otherwise cut 65536 down to 0.
std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Probes by binding the port on the loopback address. The probe socket goes away on return, so
// nothing stays reserved. Failing to get a socket counts as not free.
bool port_free(std::uint16_t port) {
  fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int emulator(Call& call) {
  const auto& args = call.args;
  if (args.size() == 1 && args[0] == "-list-avds") {
    std::string out;
    for (const auto& a : avd::list_avds()) out += a.name + "\n";
    write_out(out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "-version") {
    write_out("Android emulator version 34.2.15.0 (build_id 11906825) (CL:N/A)\n");
    return 0;
  }
  if (args.empty() || args[0] == "-help") {
    write_out("Usage: emulator [options] [-qemu args]\n  -avd <name> | @<name>   use a specific android virtual device\n"
              "  -list-avds              list available AVDs\n  -ports <consoleport>,<adbport>\n"
              "  -gpu <mode>             set hardware OpenGLES emulation mode\n  -share-vid             share the display\n");
    // Both cases print the usage, but a call without arguments counts as a failure.
    return args.empty() ? 1 : 0;
  }
  std::string name, gpu = "auto";
  std::optional<std::uint16_t> console, adb;
  bool share = false, wipe = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    // A lone "@" has no name after it and falls through to the invalid parameter error.
    if (arg.starts_with("@") && arg.size() > 1) {
      name = arg.substr(1);
    } else if (arg == "-avd" && has_value) {
      name = args[++i];
    } else if (arg == "-gpu" && has_value) {
      gpu = args[++i];
      if (!kGpuModes.contains(gpu)) return error("Invalid GPU mode '" + gpu + "'.");
    } else if (arg == "-ports" && has_value) {
      const std::string& ports = args[++i];
      const auto comma = ports.find(',');
      // "5554,5555" splits at index 4 into 5554 and 5555. A half that is empty or out of range, as
      // in "5554,", comes back as nullopt and is turned down below.
      if (comma != std::string::npos) console = port_number(std::string_view(ports).substr(0, comma)),
                                      adb = port_number(std::string_view(ports).substr(comma + 1));
      if (!console || !adb) return error("Invalid -ports parameter '" + ports + "'.");
    } else if (arg == "-port" && has_value) {
      console = port_number(args[++i]);
      // 65535 is turned down because the adb port is the next one up, and 65536 would wrap to 0.
      // For example, -port 5556 gives the pair 5556 and 5557.
      if (!console || *console == 65535) return error("Invalid -port parameter '" + args[i] + "'.");
      adb = static_cast<std::uint16_t>(*console + 1);
    } else if (arg == "-share-vid") {
      share = true;
    } else if (arg == "-wipe-data") {
      wipe = true;
    } else if (arg == "-qemu") {
      // Parsing stops here: what follows -qemu is neither checked nor passed to the device host.
      break;
    } else if (kFlags.contains(arg)) {
    } else if (kValued.contains(arg) && has_value) {
      // Steps over the value, which would otherwise be read as an option of its own.
      ++i;
    } else {
      return error("Invalid command-line parameter: " + arg + ".");
    }
  }
  if (name.empty()) return error("No AVD specified. Use '@foo' or '-avd foo' to launch a virtual device named 'foo'");
  auto avd = avd::find_avd(name);
  if (!avd) return error("Unknown AVD name [" + name + "], use -list-avds to see valid list.");
  if (avd::read_emulator(avd->dir))
    return error("Running multiple emulators with the same AVD is not supported: " + name + " is already running.");
  if (!console) {
    // Tries even console ports with the odd port above each for adb, and both must be free: if
    // 5555 is taken, the next try is 5556 and 5557. The last pair tried is 5680 and 5681. Ports
    // given on the command line skip this probe.
    for (std::uint16_t port = 5554; port < 5682 && !console; port += 2)
      if (port_free(port) && port_free(static_cast<std::uint16_t>(port + 1))) console = port, adb = port + 1;
    if (!console) return error("No free console port between 5554 and 5682.");
  }
  std::vector<std::string> host_args{"--android", avd->dir.string(), "--ports",
                                     std::to_string(*console) + "," + std::to_string(*adb), "--gpu", gpu};
  if (share) host_args.push_back("--share-vid");
  if (wipe) host_args.push_back("--wipe-data");
  const std::string program = avd::device_host_program().string();
  // argv holds pointers into `program` and `host_args`, so both must stay alive and unchanged
  // until execv. That is why the optional arguments are added before this point. The const_cast is
  // needed for execv's parameter type; execv does not write to the strings.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : host_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // setsid can only fail in a process that already leads its session, so that case skips it.
  // Session, process id and descriptors 0-2 carry over through execv, while everything from
  // descriptor 3 up is closed first.
  if (::getsid(0) != ::getpid()) ::setsid();
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return. Descriptor 2 was kept
  // open, so the message still gets out.
  return error("Unable to start the emulator " + program + ": " + std::strerror(errno));
}

}  // namespace kelmora::platform::tools::android
