#pragma once
// The program-wide logger: one global instance installed by `init`, filtered by the
// directives in KELMORA_LOG (default: errors only). One line per event with wall-clock
// time, level, target and message.
#include <string_view>

#include <fmt/format.h>

namespace kelmora::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

//! Installs the global logger. A second call ends the process with
//! "Unable to install global subscriber".
void init();

//! Whether an event of `level` for `target` passes the installed filter (false before `init`).
bool enabled(Level level, std::string_view target);

//! Writes one event when the filter lets it pass.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace kelmora::logging
