#pragma once
// The accessibility layer's debug log: with KELMORA_AX_DEBUG true (read once per process),
// every line goes to standard error as "[kelmora-ax] <message>\n"; otherwise nothing is
// formatted or written.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelmora::native::accessibility {

//! Whether the log is on; KELMORA_AX_DEBUG is read on the first call only.
bool ZRPAXDebugEnabled();

void ZRPAXDebugLogLine(std::string_view message);

template <class... Args>
void ZRPAXDebugLog(fmt::format_string<Args...> format, Args&&... args) {
  if (!ZRPAXDebugEnabled()) return;
  ZRPAXDebugLogLine(fmt::format(format, std::forward<Args>(args)...));
}

//! The platform's text-to-boolean rule: leading white space, then an optional sign, then
//! zeros are skipped; true when the next character is Y, y, T, t or a digit 1 to 9.
bool ZRPAXBoolValue(std::string_view text);

}  // namespace kelmora::native::accessibility
