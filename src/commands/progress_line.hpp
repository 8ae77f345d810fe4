#pragma once
// A line on standard error while a long command runs (a boot, a recording, a flow), so that a
// person at a terminal sees it working; standard output stays the command's JSON alone, and
// standard error that is no terminal (a script's pipe or file) gets none.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelmora::commands {

//! From construction to destruction: once the work has run `first` (2 s), "{what} …" on
//! standard error, then "{what} … {n} s" every `every` (5 s). Nothing for shorter work.
class ProgressLine {
 public:
  explicit ProgressLine(std::string what, std::chrono::milliseconds first = std::chrono::seconds(2),
                        std::chrono::milliseconds every = std::chrono::seconds(5));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

//! The name a device goes by in a progress line: the name it was given by, an Android
//! emulator's virtual device name without "android:", else its id.
std::string device_label(const std::optional<std::string>& given, const std::string& udid);

}  // namespace kelmora::commands
