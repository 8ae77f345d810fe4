/*
 * Appends dated lines to a per-user log file and describes Objective-C objects in it. Formatted
 * messages and object shapes all end in `VQLogLine`, which makes the state directory if needed,
 * builds the full line in memory, then opens, appends and closes the file, so no descriptor is
 * shared between calls. Failures to create, open or write are swallowed. The switch for verbose
 * touch lines is read from the environment once and then kept for the life of the process.
 */
#include "native/display/bridge_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "paths/state_dirs.hpp"
#include "platform/dispatch/once.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {
namespace {

constexpr std::string_view kShapeKeywords[] = {"orient", "rotate", "button", "home", "display", "screen", "face"};

// The state directory is created for the current user only when it does not exist yet.
void ensure_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is left as it is, including its permissions; 0700 applies just to one
  // made here.
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
}

// Continues after a short write: if 60 of 100 bytes are taken, the next round sends the remaining
// 40. An interrupted call is repeated, while another error drops the rest of the line.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path bridge_log_path() { return paths::user_state_dir() / "kelmora-private-bridge.log"; }

void VQLogLine(std::string_view message) {
  const auto path = bridge_log_path();
  ensure_state_dir(path.parent_path());
  std::string line = detail::log_date_text();
  line += " [ZRP][PrivateSim] ";
  line += message;
  line += '\n';
  // One append per line: concurrent writers' lines never split one another.
  fd::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log) write_all(log.get(), line);
}

void VQLogRuntimeShape(const platform::objc::ObjectRef& object, std::string_view label) {
  if (!object) {
    VQLog("{} is nil", label);
    return;
  }
  VQLog("{} class={}", label, object->class_name());
  std::vector<std::string> interesting;
  // The names are moved out of the returned list, so matching uses a lowered copy and the log
  // keeps the original spelling.
  for (auto& name : object->object_class()->method_list()) {
    const std::string lowered = text::ascii_lower(name);
    if (std::any_of(std::begin(kShapeKeywords), std::end(kShapeKeywords),
                    [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; })) {
      interesting.push_back(std::move(name));
    }
  }
  if (interesting.empty()) return;
  std::sort(interesting.begin(), interesting.end());
  std::string list = "(";
  for (std::size_t i = 0; i < interesting.size(); ++i) {
    if (i) list += ", ";
    list += interesting[i];
  }
  list += ")";
  VQLog("{} interesting selectors={}", label, list);
}

bool VQVerboseTouchLoggingEnabled() {
  // The answer is computed on the first call, so changing the variable later has no effect.
  static platform::dispatch::Once once;
  static bool enabled = false;
  once.call([] { enabled = detail::verbose_touch_value(env::get("KELMORA_VERBOSE_TOUCH_LOGS")); });
  return enabled;
}

namespace detail {

bool verbose_touch_value(const std::optional<std::string>& value) {
  static constexpr std::string_view kWords[] = {"1", "true", "yes"};
  return value && env::reads_as_on(*value, {.trim = false, .on_words = kWords});
}

std::string log_date_text() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The text takes 25 characters plus the terminator, well inside 40.
  char buffer[40];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return std::string(buffer, n);
}

}  // namespace detail

}  // namespace kelmora::native::display
