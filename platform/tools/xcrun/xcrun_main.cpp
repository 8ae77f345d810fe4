// Stand-in for the developer-tool runner: `xcrun simctl …` runs the simulated simctl; any
// other tool is not part of the simulated developer directory. Each call is recorded in
// $KELMORA_PLATFORM_LOG_DIR/xcrun.log when that is set.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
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
  record_call(args);
  if (args.empty()) {
    std::cerr << "Usage: xcrun <tool> [tool arguments]\n";
    return 1;
  }
  if (args[0] == "simctl") {
    kelmora::platform::tools::simctl::Context context{std::cout, std::cerr};
    return kelmora::platform::tools::simctl::run(context, std::span<const std::string>(args).subspan(1));
  }
  std::cerr << "xcrun: error: unable to find utility \"" << args[0] << "\", not a developer tool or in PATH\n";
  return 72;
}
