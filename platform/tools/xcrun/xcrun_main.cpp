// Stand-in for the developer-tool runner: `xcrun simctl …` runs the simulated simctl; any
// other tool is not part of the simulated developer directory.
#include <iostream>
#include <string>
#include <vector>

#include "platform/tools/xcrun/simctl.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
