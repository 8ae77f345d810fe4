// avdmanager: the device profiles and the AVDs of the simulated SDK.
//   list device [-c]   "Available devices definitions:" and one block per profile:
//                      'id: N or "<id>"', "    Name: …", "    OEM : …", ["    Tag : …"], blocks
//                      separated by "---------" (-c: the ids alone)
//   list avd [-c]      the AVDs;  list target   the installed platforms
//   create avd -n NAME -k PACKAGE [-d DEVICE] [-c SDCARD] [-p PATH] [-f]
//                      asks "Do you wish to create a custom hardware profile? [no] " and reads
//                      the answer from standard input (anything but yes/y: the profile as it is)
//   delete avd -n NAME
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/tools/android/tool_support.hpp"

namespace kelmora::platform::tools::android {
namespace {

// What parse() makes of the command line: words[0] is the verb and words[1] the object, and
// `values` is keyed by the canonical option name, so -n and --name are one entry.
struct Options {
  std::vector<std::string> words;  //!< the verb and object
  std::map<std::string, std::string> values;
  bool force = false;
  bool compact = false;
};

// Long and short option names of avdmanager, to their canonical name.
std::optional<std::string> option_name(const std::string& arg) {
  // -c stands for the SD card here; parse() has to catch the compact -c of `list` before it
  // consults this table.
  static const std::pair<const char*, const char*> names[] = {
      {"-n", "name"},   {"--name", "name"},   {"-k", "package"}, {"--package", "package"}, {"-d", "device"},
      {"--device", "device"}, {"-c", "sdcard"}, {"--sdcard", "sdcard"}, {"-p", "path"}, {"--path", "path"},
      {"-t", "tag"},    {"--tag", "tag"},     {"-b", "abi"},     {"--abi", "abi"},         {"--skin", "skin"}};
  for (const auto& [flag, name] : names)
    if (arg == flag) return name;
  return std::nullopt;
}

// On failure the result is empty and `error` holds the message; on success `error` is left alone.
// Words and options may be mixed in any order, except for the compact -c.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-f" || arg == "--force") {
      options.force = true;
    } else if (options.words.size() >= 2 && arg == "-c" && options.words[0] == "list") {
      // Reached only once both verb and object have been seen: `list avd -c` is compact, while in
      // `create avd -c 512M` the -c takes a value. So does the -c in `list -c avd`, which leaves
      // no object.
      options.compact = true;
    } else if (auto name = option_name(arg)) {
      if (i + 1 >= args.size()) {
        error = "Error: Missing argument for flag " + arg + ".";
        return std::nullopt;
      }
      // The next argument is taken as it is, even if it starts with a dash. A repeated option
      // keeps its last value.
      options.values[*name] = args[++i];
    } else if (arg.starts_with("--") && arg.find('=') != std::string::npos && option_name(arg.substr(0, arg.find('=')))) {
      // Splits at the first '=', so "--path=/a=b" gives "/a=b". Only the long form may be written
      // this way; "-n=x" ends as an invalid flag.
      options.values[*option_name(arg.substr(0, arg.find('=')))] = arg.substr(arg.find('=') + 1);
    } else if (arg.starts_with("-") && arg != "-v" && arg != "--verbose" && arg != "-s" && arg != "--silent") {
      // -v, --verbose, -s and --silent fail this test and the next one too, so they are accepted
      // without effect.
      error = "Error: Flag '" + arg + "' is not valid for '" + (options.words.empty() ? "avdmanager" : options.words[0]) + "'.";
      return std::nullopt;
    } else if (!arg.starts_with("-")) {
      options.words.push_back(arg);
    }
  }
  return options;
}

// Returns the failure status, so callers can return its result directly. An empty `error` prints
// the help alone.
int usage(const std::string& error) {
  write_err((error.empty() ? std::string() : error + "\n") +
            "\nUsage:\n      avdmanager [global options] [action] [action options]\n"
            "\nValid actions are composed of a verb and an optional direct object:\n"
            "-   list              : Lists existing targets or virtual devices.\n"
            "-   list avd          : Lists existing Android Virtual Devices.\n"
            "-   list target       : Lists existing targets.\n"
            "-   list device       : Lists existing devices.\n"
            "- create avd          : Creates a new Android Virtual Device.\n"
            "- delete avd          : Deletes an Android Virtual Device.\n");
  return 1;
}

std::string device_blocks(bool compact) {
  std::string out = compact ? "" : "Available devices definitions:\n";
  const auto profiles = avd::device_profiles();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (compact) {
      out += p.id + "\n";
      continue;
    }
    // Written before each block but the first, so the list does not end in a separator.
    if (i > 0) out += "---------\n";
    // The number is the profile's position in the list, counted from 0.
    out += "id: " + std::to_string(i) + " or \"" + p.id + "\"\n    Name: " + p.name + "\n    OEM : " + p.oem + "\n";
    if (!p.tag.empty()) out += "    Tag : " + p.tag + "\n";
  }
  return out;
}

std::string avd_blocks(bool compact) {
  std::string out = compact ? "" : "Available Android Virtual Devices:\n";
  const auto avds = avd::list_avds();
  for (std::size_t i = 0; i < avds.size(); ++i) {
    const auto& a = avds[i];
    if (compact) {
      out += a.name + "\n";
      continue;
    }
    if (i > 0) out += "---------\n";
    // An AVD can name a device that has no profile; its block is still printed, only without the
    // manufacturer.
    const auto profile = avd::find_profile(a.value("hw.device.name"));
    out += "    Name: " + a.name + "\n  Device: " + a.value("hw.device.name") +
           (profile && !profile->oem.empty() ? " (" + profile->oem + ")" : "") + "\n    Path: " + a.dir.string() +
           "\n  Target: " + a.value("tag.id") + "\n          Based on: Android " +
           a.value("image.androidVersion.release") + " Tag/ABI: " + a.value("tag.id") + "/" + a.value("abi.type") +
           "\n  Sdcard: " + a.value("sdcard.size") + "\n";
  }
  return out;
}

// All checks and the prompt come before create_avd, so a refused request leaves no AVD behind. The
// arguments are checked first, then the state of the AVD home under its lock.
int create(const Options& options, Call& call) {
  // An absent option reads as an empty string, so "--name=" is refused just like a missing --name.
  auto value = [&](const char* key) {
    auto found = options.values.find(key);
    return found == options.values.end() ? std::string() : found->second;
  };
  const std::string name = value("name"), package = value("package");
  if (name.empty()) return usage("Error: The parameter --name must be defined for action 'create avd'");
  if (package.empty()) return usage("Error: The parameter --package must be defined for action 'create avd'");
  if (!avd::valid_avd_name(name)) {
    write_err("Error: AVD name '" + name + "' contains invalid characters.\nAllowed characters are: a-z A-Z 0-9 . _ -\n");
    return 1;
  }
  auto image = avd::find_system_image(package);
  if (!image) {
    std::string list;
    for (const auto& i : avd::system_images()) list += i.package + "\n";
    write_err("Error: Package path is not valid. Valid system image paths are:\n" + list);
    return 1;
  }
  const std::string device = value("device").empty() ? "medium_phone" : value("device");
  auto profile = avd::find_profile(device);
  if (!profile) {
    write_err("Error: No device found matching --device " + device + ".\n");
    return 1;
  }
  // Held until the function returns, so nobody else who takes this lock can add the same name
  // between the check and the creation.
  avd::AvdHomeLock lock;
  if (avd::find_avd(name) && !options.force) {
    write_err("Error: Android Virtual Device '" + name + "' already exists.\nUse --force if you want to replace it.\n");
    return 1;
  }
  // --force gets past the check above but not this one: an AVD in use is never replaced.
  if (auto existing = avd::find_avd(name); existing && avd::read_emulator(existing->dir)) {
    write_err("Error: AVD '" + name + "' is currently running in the Emulator.\n");
    return 1;
  }
  // The prompt stays without a newline, and the "\n" at the end of the function completes its
  // line.
  write_out("Do you wish to create a custom hardware profile? [no] ");
  // Only the first line counts, and text without a newline is taken whole. No piped input gives an
  // empty answer, which means no. The match is exact, so "Y" also means no.
  const std::string answer = call.stdin_text ? call.stdin_text->substr(0, call.stdin_text->find('\n')) : "";
  if (answer == "yes" || answer == "y") {
    write_err("\nError: Custom hardware profiles are not supported by this SDK.\n");
    return 1;
  }
  avd::AvdSpec spec{name, *profile, *image};
  // Without the option, the default of AvdSpec stays in force.
  if (!value("sdcard").empty()) spec.sdcard = value("sdcard");
  auto created = avd::create_avd(spec);
  if (!created.ok()) {
    write_err("\nError: " + created.error().to_string() + "\n");
    return 1;
  }
  if (!value("path").empty()) {
    // An AVD kept elsewhere: its directory moves and the .ini names it.
    const std::filesystem::path target = value("path");
    std::error_code ec;
    // The rename needs the parent to exist and cannot replace a directory that has content, which
    // is why the target is removed first. Each call resets `ec`, so the test below judges the
    // rename alone.
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::remove_all(target, ec);
    std::filesystem::rename(created->dir, target, ec);
    if (ec) {
      write_err("\nError: Unable to move the AVD to " + target.string() + ": " + ec.message() + "\n");
      return 1;
    }
    // Rewritten only after the move has succeeded, so the .ini does not point at a directory that
    // never arrived.
    std::ofstream(avd::avd_home() / (name + ".ini"))
        << "avd.ini.encoding=UTF-8\npath=" << target.string() << "\ntarget=android-" << image->api_level << "\n";
  }
  write_out("\n");
  return 0;
}

int remove(const Options& options) {
  auto found = options.values.find("name");
  if (found == options.values.end()) return usage("Error: The parameter --name must be defined for action 'delete avd'");
  // Covers the lookup, the running check and the deletion, so the AVD found is the one deleted.
  avd::AvdHomeLock lock;
  auto existing = avd::find_avd(found->second);
  if (!existing) {
    write_err("Error: There is no Android Virtual Device named '" + found->second + "'.\n");
    return 1;
  }
  // A running emulator still works from this directory, so its AVD is refused and there is no
  // option to override that.
  if (avd::read_emulator(existing->dir)) {
    write_err("Error: AVD '" + found->second + "' is currently running in the Emulator.\n");
    return 1;
  }
  if (auto deleted = avd::delete_avd(*existing); !deleted.ok()) {
    write_err("Error: " + deleted.error().to_string() + "\n");
    return 1;
  }
  // Printed after the deletion; `existing` still holds the directory's path for the message.
  write_out("Deleting file " + (avd::avd_home() / (found->second + ".ini")).string() + "\nDeleting folder " +
            existing->dir.string() + "\n\nAVD '" + found->second + "' deleted.\n");
  return 0;
}

}  // namespace

int avdmanager(Call& call) {
  std::string error;
  auto options = parse(call.args, error);
  // Two cases share this line: a parse error brings its message, and a command line without words
  // leaves it empty and gets the plain help.
  if (!options || options->words.empty()) return usage(error);
  const auto& w = options->words;
  const std::string object = w.size() > 1 ? w[1] : "";
  if (w[0] == "list" && (object == "device" || object == "devices")) {
    write_out(device_blocks(options->compact));
    return 0;
  }
  if (w[0] == "list" && (object == "avd" || object == "avds")) {
    write_out(avd_blocks(options->compact));
    return 0;
  }
  // A bare `list` lands here as well and prints targets, devices and AVDs in one go, always in the
  // long form.
  if (w[0] == "list" && (object == "target" || object.empty())) {
    std::string out = "Available Android targets:\n";
    // Only platform packages are targets. "platforms;" has 10 characters, so
    // "platforms;android-35" is listed as "android-35".
    for (const auto& p : avd::installed_packages())
      if (p.path.starts_with("platforms;")) out += "==========\nid: " + p.path.substr(10) + "\n     Name: " + p.description + "\n";
    if (object.empty()) out += device_blocks(false) + avd_blocks(false);
    write_out(out);
    return 0;
  }
  if (w[0] == "create" && object == "avd") return create(*options, call);
  if (w[0] == "delete" && object == "avd") return remove(*options);
  // Names the action as it was typed, with the object only if there was one, so `create` alone
  // reads "Action 'create' is not valid."
  return usage("Error: Action '" + w[0] + (object.empty() ? "" : " " + object) + "' is not valid.");
}

}  // namespace kelmora::platform::tools::android
