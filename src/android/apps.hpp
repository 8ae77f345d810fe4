#pragma once
// The readings and command lines of the app, URL, clipboard, log and screenshot operations of
// `AndroidBridge` (android/bridge.hpp); nothing here runs a tool.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::android {

//! The level of a threadtime log line: "error" when it holds " E ", else "warning" for " W ",
//! else "debug" for " D ", else "info" (tested in this order on the whole line).
std::string_view log_line_level(std::string_view line);

//! One log entry per line of logcat's output (the line whole as "message").
std::vector<nlohmann::json> log_entries(std::string_view output);

//! The `am start` words after "shell" that start `target`: a component ("-n") when it has a "/"
//! with text on both sides, else a package with the launcher intent ("-p").
std::vector<std::string> launch_words(std::string_view target);

//! The clipboard text of a `cmd clipboard get` answer: without its trailing "\r" and "\n".
std::string clipboard_text_from_output(std::string_view output);

}  // namespace kelmora::android
