#pragma once
// A temporary SDK root and home directory with small shell-script tools that a test writes:
// each tool answers from a table of argument lines (stdout, stderr, status) and records every
// call, one line of its arguments joined by "|", plus its standard input when asked.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "android/sdk_tools.hpp"
#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::android::testing {

//! The first line of `adb devices`.
inline const std::string kAdbDevicesHeading = "List of devices attached\n";

//! What a fake tool prints for one argument line.
struct Answer {
  std::string out;
  std::string err = {};
  int status = 0;
};

class FakeSdk {
 public:
  //! ANDROID_HOME is the SDK root and HOME the home directory; other settings are `extra`.
  explicit FakeSdk(env::Snapshot extra = {}) : settings_(settings(std::move(extra))) {}

  std::filesystem::path root() const { return dir_.path() / "sdk"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  //! Writes an executable script at `relative` under the SDK root.
  std::filesystem::path script(const std::string& relative, const std::string& body) const {
    auto path = dir_.write("sdk/" + relative, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  //! A tool that answers `answers` by its arguments joined with spaces; anything else fails with
  //! "unexpected: <args>" on stderr and status 1. Its calls go to the log of its file name.
  std::filesystem::path tool(const std::string& relative, const std::map<std::string, Answer>& answers) const {
    const std::string name = std::filesystem::path(relative).filename().string();
    std::string body = "printf '%s\\n' \"$(IFS='|'; printf '%s' \"$*\")\" >> " + shell_quote(log_path(name).string()) +
                       "\ncase \"$*\" in\n";
    int n = 0;
    for (const auto& [args, answer] : answers) {
      const auto out = dir_.write("answers/" + name + "-" + std::to_string(n) + ".out", answer.out);
      const auto err = dir_.write("answers/" + name + "-" + std::to_string(n) + ".err", answer.err);
      body += "  " + shell_quote(args) + ") /bin/cat " + shell_quote(out.string()) + "; /bin/cat " +
              shell_quote(err.string()) + " >&2; exit " + std::to_string(answer.status) + ";;\n";
      ++n;
    }
    body += "  *) echo \"unexpected: $*\" >&2; exit 1;;\nesac\n";
    return script(relative, body);
  }

  std::filesystem::path adb(const std::map<std::string, Answer>& answers) const { return tool("platform-tools/adb", answers); }
  std::filesystem::path emulator(const std::map<std::string, Answer>& answers) const {
    return tool("emulator/emulator", answers);
  }
  //! An emulator tool whose AVD list is `output`.
  std::filesystem::path avds(const std::string& output) const { return emulator({{"-list-avds", {output}}}); }

  //! The calls a tool made, each its arguments joined by "|".
  std::vector<std::string> calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(log_path(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  const kelmora::testing::TempDir& dir() const { return dir_; }

 private:
  std::filesystem::path log_path(const std::string& name) const { return dir_.path() / ("calls-" + name); }

  env::Snapshot settings(env::Snapshot extra) const {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(home());
    extra.emplace("ANDROID_HOME", root().string());
    extra.emplace("HOME", home().string());
    extra.emplace("PATH", env::get("PATH").value_or("/usr/bin:/bin"));
    return extra;
  }

  kelmora::testing::TempDir dir_;
  kelmora::testing::ScopedSettings settings_;
};

}  // namespace kelmora::android::testing
