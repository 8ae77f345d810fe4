#pragma once
// The display bridge's diagnostics log: one line per step, fallback and object shape, appended
// to "kelmora-private-bridge.log" in the per-user state directory. The file is created 0600 and
// never followed through a symbolic link; nothing here reaches the service's logger.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/objc/object.hpp"

namespace kelmora::native::display {

//! The log file: the per-user state directory joined with "kelmora-private-bridge.log".
std::filesystem::path bridge_log_path();

//! Appends "<date> [ZRP][PrivateSim] <message>\n". Never fails towards the caller.
void VQLogLine(std::string_view message);

template <class... Args>
void VQLog(fmt::format_string<Args...> format, Args&&... args) {
  VQLogLine(fmt::format(format, std::forward<Args>(args)...));
}

//! "<label> is nil", or "<label> class=<name>" and, when the object's own class declares
//! methods whose lower-cased names hold one of the shape keywords, "<label> interesting
//! selectors=(…)" with them sorted.
void VQLogRuntimeShape(const platform::objc::ObjectRef& object, std::string_view label);

//! Whether per-touch and key-code lines are written: KELMORA_VERBOSE_TOUCH_LOGS read once.
bool VQVerboseTouchLoggingEnabled();

namespace detail {
//! The verbose rule for one value: exactly "1", or "true" / "yes" in any letter case.
bool verbose_touch_value(const std::optional<std::string>& value);
//! The date field: "YYYY-MM-DD HH:MM:SS +0000" (UTC).
std::string log_date_text();
}  // namespace detail

}  // namespace kelmora::native::display
