// Stand-in for the developer-tool runner: `xcrun simctl …` runs the simulated simctl and
// `xcrun -f simctl` prints where simctl lies in the developer directory (this same program,
// linked there, runs simctl when called by that name); any other tool is not part of the
// simulated developer directory. Each call is recorded in $KELMORA_PLATFORM_LOG_DIR/xcrun.log
// when that is set.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "platform/host_paths.hpp"
#include "platform/tools/xcrun/simctl.hpp"

namespace {

void record_call(const std::vector<std::string>& args) {
  auto dir = kelmora::env::get("KELMORA_PLATFORM_LOG_DIR");
  if (!dir || dir->empty()) return;
  std::string line = "xcrun";
  for (const auto& arg : args) line += " " + arg;
  line += "\n";
  const std::string path = *dir + "/xcrun.log";
  kelmora::fd::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return;
  [[maybe_unused]] auto n = ::write(log.get(), line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelmora::platform::tools::simctl::Context context{std::cout, std::cerr};
  if (argc > 0 && std::filesystem::path(argv[0]).filename() == "simctl") {
    args.insert(args.begin(), "simctl");
    record_call(args);
    return kelmora::platform::tools::simctl::run(context, std::span<const std::string>(args).subspan(1));
  }
  record_call(args);
  if (args.size() == 2 && (args[0] == "-f" || args[0] == "--find")) {
    if (args[1] != "simctl") {
      std::cerr << "xcrun: error: unable to find utility \"" << args[1] << "\", not a developer tool or in PATH\n";
      return 72;
    }
    auto located = kelmora::platform::host_path("/Applications/Xcode.app/Contents/Developer/usr/bin/simctl");
    std::cout << located.string() << "\n";
    return 0;
  }
  if (args.empty()) {
    std::cerr << "Usage: xcrun <tool> [tool arguments]\n";
    return 1;
  }
  if (args[0] == "simctl") {
    return kelmora::platform::tools::simctl::run(context, std::span<const std::string>(args).subspan(1));
  }
  std::cerr << "xcrun: error: unable to find utility \"" << args[0] << "\", not a developer tool or in PATH\n";
  return 72;
}
