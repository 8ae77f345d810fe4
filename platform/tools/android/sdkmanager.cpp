// sdkmanager: the installed packages of the simulated SDK (its package.json files).
//   --list_installed   "Installed packages:" and a table: Path | Version | Description | Location
//   --list             the same table, then an empty "Available Packages:" table
//   --version          the tool's version;   --licenses   every license is accepted
// Installing or removing packages is not possible: nothing can be downloaded.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/tools/android/tool_support.hpp"

namespace kelmora::platform::tools::android {
namespace {

// Fills up with spaces on the right to `width` bytes. A longer text stays whole; the comparison
// keeps the unsigned subtraction from wrapping.
std::string pad(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// The heading and the dashes are ordinary rows, so they count towards the column widths. An empty
// list still gives these two lines, with widths 7, 7, 11 and 8.
std::string table(const std::vector<avd::SdkPackage>& packages) {
  std::vector<std::vector<std::string>> rows{{"Path", "Version", "Description", "Location"},
                                             {"-------", "-------", "-------", "-------"}};
  for (const auto& p : packages) rows.push_back({p.path, p.version, p.description, p.location});
  std::size_t widths[4] = {};
  for (const auto& row : rows)
    for (std::size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string out;
  for (const auto& row : rows) {
    out += "  ";
    // The last column is padded too, so each line ends in spaces up to the widest location.
    for (std::size_t c = 0; c < 4; ++c) out += pad(row[c], widths[c]) + (c < 3 ? " | " : "\n");
  }
  return out;
}

}  // namespace

int sdkmanager(Call& call) {
  std::vector<std::string> args;
  // Drops the common options before the checks on the argument count, so that "--sdk_root=/x
  // --list" is still recognised as a plain --list.
  for (const auto& arg : call.args)
    if (!arg.starts_with("--sdk_root=") && arg != "--verbose" && !arg.starts_with("--channel=")) args.push_back(arg);
  const std::string progress = "[=======================================] 100% Computing updates...             \n";
  if (args.size() == 1 && args[0] == "--list_installed") {
    write_out(progress + "Installed packages:\n" + table(avd::installed_packages()));
    return 0;
  }
  if (args.size() == 1 && args[0] == "--list") {
    write_out(progress + "Installed packages:\n" + table(avd::installed_packages()) + "\nAvailable Packages:\n" +
              table({}));
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    write_out("13.0\n");
    return 0;
  }
  if (args.size() == 1 && args[0] == "--licenses") {
    write_out("All SDK package licenses accepted.\n");
    return 0;
  }
  // Options not handled above land here, and so does a known one with further arguments, such as
  // "--list extra".
  if (args.empty() || args[0].starts_with("-")) {
    write_err("Usage:\n  sdkmanager [--uninstall] [<common args>] [--package_file=<file>] [<packages>...]\n"
              "  sdkmanager --update [<common args>]\n  sdkmanager --list [<common args>]\n"
              "  sdkmanager --list_installed [<common args>]\n  sdkmanager --licenses [<common args>]\n"
              "  sdkmanager --version\n");
    return 1;
  }
  // What is left are package names. Each must equal the path of an installed package exactly; the
  // first that does not ends the call with status 1. When all are present there is nothing to do,
  // and the call succeeds without changing anything.
  for (const auto& package : args) {
    const auto installed = avd::installed_packages();
    if (std::none_of(installed.begin(), installed.end(), [&](const avd::SdkPackage& p) { return p.path == package; })) {
      write_err("Warning: Failed to find package '" + package + "'\n");
      return 1;
    }
  }
  write_out(progress);
  return 0;
}

}  // namespace kelmora::platform::tools::android
