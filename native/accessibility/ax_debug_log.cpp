/*
 * Decides from one environment variable whether the accessibility layer logs, and writes its lines
 * to standard error. The answer is kept after the first question, so changing the variable later
 * has no effect on the running process.
 */
#include "native/accessibility/ax_debug_log.hpp"

#include <unistd.h>

#include "env/settings.hpp"
#include "platform/dispatch/once.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::accessibility {

bool ZRPAXBoolValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text::is_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing is left after the skipped prefix, as with empty text or "-00": false. "007" stops at
  // the 7 and is true.
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool ZRPAXDebugEnabled() {
  static platform::dispatch::Once once;
  static bool enabled = false;
  once.call([] {
    auto value = env::get("KELMORA_AX_DEBUG");
    enabled = value && ZRPAXBoolValue(*value);
  });
  return enabled;
}

void ZRPAXDebugLogLine(std::string_view message) {
  if (!ZRPAXDebugEnabled()) return;
  std::string line = "[kelmora-ax] ";
  line += message;
  line += '\n';
  // One write per line, so lines of concurrent writers never mix.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is repeated with the same rest; another failure drops what is left of
    // the line without telling the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kelmora::native::accessibility
