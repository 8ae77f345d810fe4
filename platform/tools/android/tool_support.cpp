/*
 * Records tool calls, answers them from fault rules, and talks to the device host of a running
 * emulator. The log, the rules and their use counts are files in avd::tool_state_dir(), so they
 * outlast a single process and are shared by tools running at the same time. A call goes through
 * apply_rules, which tests each rule with matches and then take_use before it produces any output.
 * On the emulator side, connect_host finds the socket through host.json, host_request exchanges
 * JSON over it, and notify_host combines the two and ignores failures. Output goes straight to the
 * descriptors, without stream buffers.
 */
#include "platform/tools/android/tool_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::android {
namespace {

// 8 << 20 is 8388608 bytes, or 8 MiB. Beyond this size the log is moved aside before the next line
// is written.
constexpr std::uintmax_t kCallLogLimit = 8u << 20;

// An unset variable becomes JSON null, which keeps it apart from one that is set but empty.
nlohmann::json env_value(std::string_view name) {
  auto value = env::get(name);
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// write may take only part of the bytes, so the loop goes on with the rest, and it tries again
// after a signal. On another error the remainder is dropped without a report.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An array under `bytes_key` replaces the text, even when it is empty. This lets a rule produce
// output that is not valid UTF-8. Elements that are not unsigned numbers are skipped and the
// others keep their low eight bits: [104, 105] gives "hi", and 256 gives a zero byte.
std::string byte_text(const nlohmann::json& rule, const char* text_key, const char* bytes_key) {
  std::string out = rule.value(text_key, "");
  if (auto bytes = rule.find(bytes_key); bytes != rule.end() && bytes->is_array()) {
    out.clear();
    for (const auto& b : *bytes)
      if (b.is_number_unsigned()) out.push_back(static_cast<char>(b.get<unsigned>() & 0xff));
  }
  return out;
}

// Items that are not strings are compared by their JSON text, so 5 in a rule equals the argument
// "5". A value that is not an array gives an empty list.
std::vector<std::string> strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& item : value) out.push_back(item.is_string() ? item.get<std::string>() : kelmora::json::dump(item));
  return out;
}

// Each key that is present must hold, and an absent key restricts nothing, so a rule without
// conditions matches every call.
bool matches(const nlohmann::json& rule, const Call& call) {
  if (auto tool = rule.find("tool"); tool != rule.end() && (!tool->is_string() || *tool != call.tool)) return false;
  if (auto serial = rule.find("serial"); serial != rule.end() && (!serial->is_string() || *serial != call.serial))
    return false;
  if (auto args = rule.find("args"); args != rule.end() && strings(*args) != call.args) return false;
  if (auto prefix = rule.find("argsPrefix"); prefix != rule.end()) {
    const auto words = strings(*prefix);
    // The size is tested first because std::equal reads as many arguments as there are words in
    // the prefix.
    if (words.size() > call.args.size() || !std::equal(words.begin(), words.end(), call.args.begin())) return false;
  }
  if (auto contain = rule.find("argsContain"); contain != rule.end()) {
    if (!contain->is_string()) return false;
    const std::string text = *contain;
    if (std::none_of(call.args.begin(), call.args.end(), [&](const std::string& a) { return a.find(text) != std::string::npos; }))
      return false;
  }
  return true;
}

// Counts one use of a rule with "times"; false once they are used up.
bool take_use(const nlohmann::json& rule, std::size_t index) {
  // A rule without a usable count has no limit and leaves the state file alone. With "times": 2
  // the first two calls find 0 and 1 and pass, and the third finds 2 and is refused.
  auto times = rule.find("times");
  if (times == rule.end() || !times->is_number_unsigned()) return true;
  const auto dir = avd::tool_state_dir();
  // The lock covers reading, counting and writing back, so that two tools at once cannot both take
  // the last use. It is held until `lock` is closed on return.
  fd::UniqueFd lock(::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) ::flock(lock.get(), LOCK_EX);
  auto state = kelmora::json::parse_nlohmann(avd::read_file(dir / "rules-state.json"), false);
  if (!state.is_object()) state = nlohmann::json::object();
  // A string id keeps its JSON quotes in the key, so the id "2" stays apart from the rule at
  // position 2. Rules without an id are counted by position, so moving them in the list also moves
  // their counts.
  const std::string key = rule.contains("id") ? kelmora::json::dump(rule["id"]) : std::to_string(index);
  const unsigned used = state.value(key, 0u);
  if (used >= times->get<unsigned>()) return false;
  state[key] = used + 1;
  // The temporary stream is closed at the end of this statement, so the new count is in the file
  // before the lock is released.
  std::ofstream(dir / "rules-state.json") << kelmora::json::dump(state);
  return true;
}

}  // namespace

std::optional<std::string> read_piped_stdin() {
  struct stat info {};
  // Other kinds of input, such as a terminal, are left alone, since reading there could block. An
  // empty pipe gives an empty string, not nullopt.
  if (::fstat(0, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode))) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void log_call(const Call& call) {
  const auto dir = avd::tool_state_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / "calls.ndjson";
  // For a missing file file_size returns the largest value, which also passes this test; the
  // rename then fails into `ec` with no effect. One older log is kept, as the rename replaces the
  // previous one.
  if (std::filesystem::file_size(path, ec) > kCallLogLimit) std::filesystem::rename(path, dir / "calls.ndjson.1", ec);
  nlohmann::ordered_json line{
      {"tool", call.tool},
      {"argv", call.args},
      {"stdin", call.stdin_text ? nlohmann::json(*call.stdin_text) : nlohmann::json()},
      {"env", {{"ANDROID_HOME", env_value("ANDROID_HOME")},
               {"ANDROID_SDK_ROOT", env_value("ANDROID_SDK_ROOT")},
               {"JAVA_HOME", env_value("JAVA_HOME")}}}};
  if (!call.serial.empty()) line["device"] = call.serial;
  line["pid"] = static_cast<long>(::getpid());
  line["timeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The line and its newline form one string, so that with O_APPEND it normally goes out in one
  // write and lines of parallel tools do not mix. Arguments may hold invalid UTF-8, which is
  // replaced.
  const std::string text = kelmora::json::dump(line, kelmora::json::InvalidUtf8::replace) + "\n";
  fd::UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (log) write_fd(log.get(), text);
}

std::optional<int> apply_rules(const Call& call) {
  auto doc = kelmora::json::parse_nlohmann(avd::read_file(avd::tool_state_dir() / "rules.json"), false);
  const nlohmann::json rules = doc.is_object() ? doc.value("rules", nlohmann::json::array()) : doc;
  if (!rules.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    // The order matters: a rule that does not match spends no use, and one whose uses are spent
    // lets the search go on, so a later rule can take over.
    if (!rule.is_object() || !matches(rule, call) || !take_use(rule, i)) continue;
    if (rule.value("hang", false)) {
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    if (const long delay = rule.value("delayMs", 0L); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Without a status the rule's output comes first and the call then runs.
    write_out(byte_text(rule, "stdout", "stdoutBytes"));
    write_err(byte_text(rule, "stderr", "stderrBytes"));
    auto status = rule.find("status");
    // A status that is not an integer is treated like an absent one: the output has been written
    // and the call goes on.
    if (status == rule.end() || !status->is_number_integer()) return std::nullopt;
    return status->get<int>();
  }
  return std::nullopt;
}

void write_out(std::string_view bytes) { write_fd(1, bytes); }
void write_err(std::string_view bytes) { write_fd(2, bytes); }

int fail(const std::string& text, int status) {
  write_err(text + "\n");
  return status;
}

error::Result<std::shared_ptr<coresim::DeviceHostClient>> connect_host(const std::filesystem::path& avd_dir) {
  // The running emulator's host.json names its socket (in the runtime folder).
  std::ifstream record(avd::device_dir(avd_dir) / "host.json");
  // A missing or malformed file does not give an object, so it is reported as an emulator that is
  // not running.
  const auto host = kelmora::json::parse_nlohmann(record, false, true);
  if (!host.is_object() || !host.contains("socket") || !host["socket"].is_string())
    return error::Error("the emulator of " + avd_dir.filename().string() + " is not running");
  return coresim::DeviceHostClient::connect(host["socket"].get<std::string>());
}

error::Result<nlohmann::json> host_request(coresim::DeviceHostClient& host, const nlohmann::json& request) {
  auto reply = host.android_request(kelmora::json::dump(request, kelmora::json::InvalidUtf8::replace));
  if (!reply.ok()) return std::move(reply).error();
  auto doc = kelmora::json::parse_nlohmann(*reply, false);
  if (!doc.is_object()) return error::Error("the device host's reply is not JSON");
  // An "error" key makes the reply a failure even though the exchange itself worked. A text is
  // used as it stands; for any other value the whole reply becomes the message.
  if (doc.contains("error")) return error::Error(doc["error"].is_string() ? doc["error"].get<std::string>() : kelmora::json::dump(doc));
  return doc;
}

void notify_host(const std::filesystem::path& avd_dir, const nlohmann::json& event) {
  // Without a connection there is nobody to tell, so the event is dropped. Otherwise the reload is
  // asked for before the event is logged, and neither result is looked at.
  auto host = connect_host(avd_dir);
  if (!host.ok()) return;
  (void)(*host)->reload();
  (void)host_request(**host, {{"op", "log"}, {"event", event}});
}

// A quote cannot be escaped inside single quotes, so the quoting is closed, an escaped quote
// added, and the quoting opened again: it's becomes 'it'\''s'. An empty word becomes '' and so
// remains a word.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace kelmora::platform::tools::android
