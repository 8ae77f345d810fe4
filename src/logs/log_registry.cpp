/*
 * Keeps one log-streaming child process per simulator UDID and turns its JSON lines into a bounded
 * ring of entries. A start claims the stream's running flag, spawns the child and hands it to a
 * reader thread, which fills the ring until the output ends, reaps the child and only then clears
 * the flag so that another start may follow. Snapshots copy matching entries out under the ring
 * lock and never touch the child. Stopping first marks the registry as stopped, then kills the
 * children, which ends their output and lets the readers be joined.
 */
#include "logs/log_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "logging/logging.hpp"
#include "platform/host_paths.hpp"
#include "process/spawn.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "text/utf8.hpp"

namespace kelmora::logs {

namespace {

// A line longer than this (a child that never writes a newline) is dropped rather than kept
// growing; reading goes on at the next newline.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void kill_and_reap(pid_t pid) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, so an
  // unset pid must not get past this line.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<LogEntry> parse_log_entry(std::string_view line) {
  const std::string decoded = text::utf8_lossy(line);
  const std::string_view trimmed = text::trim_unicode(decoded);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  const auto object = json::parse_nlohmann(trimmed, false);
  if (!object.is_object()) return std::nullopt;

  LogEntry entry;
  entry.timestamp = text_member(object, "timestamp").value_or("");
  entry.level = text_member(object, "messageType").value_or("");
  if (entry.level.empty()) entry.level = "Default";
  const std::string path = text_member(object, "processImagePath").value_or("");
  // "/usr/libexec/backboardd" has its last slash at index 12, so the name starts at 13:
  // "backboardd". A path without a slash is kept whole, and one that ends in a slash leaves
  // nothing and becomes "unknown" below.
  entry.process = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (entry.process.empty()) entry.process = "unknown";
  auto pid = object.find("processID");
  // The value is kept as whatever JSON type the line carried, and a missing one becomes null
  // rather than 0.
  entry.pid = pid == object.end() ? nlohmann::json(nullptr) : *pid;
  entry.subsystem = text_member(object, "subsystem").value_or("");
  entry.category = text_member(object, "category").value_or("");
  entry.message = text_member(object, "eventMessage").value_or("");
  if (entry.message.empty()) entry.message = text_member(object, "formatString").value_or("");
  return entry;
}

error::AppResult<LogProcess> spawn_log_stream_process(const std::string& udid) {
  // The UDID is passed as an argument of its own, where a leading dash could be taken for an
  // option. An empty UDID passes this check.
  if (!udid.empty() && udid.front() == '-')
    return error::AppError::bad_request("Simulator UDID must not begin with \"-\": " + udid);
  int ends[2];
  // Close-on-exec keeps both ends out of unrelated children; one that inherited the write end
  // would hold the pipe open and the reader would never see its end.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return error::AppError::native(std::string("Unable to start simulator log stream. ") + std::strerror(errno));
  fd::UniqueFd read_end(ends[0]), write_end(ends[1]);
  const std::vector<std::string> args = {"simctl", "spawn", udid, "log", "stream", "--style", "ndjson",
                                         "--level", "debug", "--type", "log", "--ignore-dropped"};
  auto pid = process::spawn(platform::host_path("/usr/bin/xcrun").string(), args,
                            [&](posix_spawn_file_actions_t* actions) {
                              // The duplicate on descriptor 1 does not carry the close-on-exec
                              // flag, so it survives into the child while the original write end
                              // closes there.
                              posix_spawn_file_actions_adddup2(actions, write_end.get(), 1);
                              posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
                            });
  if (!pid.ok()) return error::AppError::native("Unable to start simulator log stream. " + pid.error().to_string());
  return LogProcess{*pid, std::move(read_end)};
}

void LogStreamState::push(LogEntry entry) {
  std::lock_guard lock(ring_mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > kRingCapacity) entries_.pop_front();
}

std::vector<LogEntry> LogStreamState::matching(std::size_t limit, const LogFilters& filters) const {
  std::vector<LogEntry> out;
  {
    std::lock_guard lock(ring_mutex_);
    // Newest first, so that no more than `limit` entries are copied; the same entries as
    // taking every match and keeping the last `limit`.
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it)
      if (native::bridge::log_entry_matches(*it, filters)) out.push_back(*it);
  }
  // With entries 1 to 5 all matching and a limit of 2, the loop collects 5, 4 and this returns 4,
  // 5.
  std::reverse(out.begin(), out.end());
  return out;
}

bool LogStreamState::running() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

pid_t LogStreamState::child_pid() const {
  std::lock_guard lock(child_mutex_);
  return child_pid_;
}

std::optional<std::string> read_log_stream(LogProcess& child, LogStreamState& state) {
  std::optional<std::string> failure;
  if (child.output) {
    std::string pending;
    bool dropping = false;  // inside a line past the length bound
    char buffer[64 * 1024];
    auto take_line = [&](std::string_view line) {
      if (auto entry = parse_log_entry(line)) state.push(std::move(*entry));
    };
    while (true) {
      const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const auto newline = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, newline);
        if (!dropping) {
          // A line that lies wholly within the chunk is parsed straight from the buffer; only a
          // line split across reads is gathered in `pending`.
          if (pending.empty() && newline != std::string_view::npos) {
            take_line(piece);
          } else {
            pending.append(piece);
            if (newline != std::string_view::npos) {
              take_line(pending);
              pending.clear();
            }
          }
          // Tested after each append, so `pending` never exceeds the bound by more than one
          // buffer. A line whose newline arrived in this piece has already been parsed and
          // cleared, so dropping begins only in the middle of a line.
          if (pending.size() > kMaxLineBytes) {
            pending.clear();
            dropping = true;
          }
        }
        if (newline == std::string_view::npos) break;
        dropping = false;
        chunk.remove_prefix(newline + 1);
      }
    }
    // Output that ends without a final newline still yields its last line, but after a read error
    // the partial line is discarded.
    if (!failure && !dropping && !pending.empty()) take_line(pending);
    child.output.reset();
  }
  std::lock_guard lock(state.child_mutex_);
  kill_and_reap(child.pid);
  child.pid = -1;
  state.child_pid_ = -1;
  return failure;
}

LogRegistry::LogRegistry() : LogRegistry(spawn_log_stream_process) {}

// The object's address in the hook name keeps the hooks of two live registries apart.
LogRegistry::LogRegistry(ProcessStarter starter)
    : starter_(std::move(starter)), hook_name_(fmt::format("log streams {}", static_cast<const void*>(this))) {
  // The service's orderly stop ends the children even while handlers still hold the registry.
  runtime::add_shutdown_hook(hook_name_, [this] { stop(); });
}

LogRegistry::~LogRegistry() {
  // The hook captures `this`, so it is removed before the members it would use are torn down.
  runtime::remove_shutdown_hook(hook_name_);
  stop();
}

std::shared_ptr<LogStreamState> LogRegistry::stream(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(udid);
  return found == streams_.end() ? nullptr : found->second;
}

std::size_t LogRegistry::stream_count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

error::AppResult<void> LogRegistry::ensure_started(const std::string& udid) {
  std::shared_ptr<LogStreamState> state;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return error::AppError::internal("The log registry has stopped.");
    // The slot is created before the start is tried, so a UDID whose start fails still counts as a
    // stream, with an empty ring.
    auto& slot = streams_[udid];
    if (!slot) slot = std::make_shared<LogStreamState>();
    state = slot;
  }
  const std::function<error::AppResult<LogProcess>()> start = [&]() -> error::AppResult<LogProcess> {
    auto started = starter_(udid);
    if (!started.ok()) return std::move(started).error();
    if (!started->output) {
      kill_and_reap(started->pid);
      return error::AppError::native("Simulator log stream did not expose stdout.");
    }
    return started;
  };
  // `read` returns nothing, so a refusal found inside it is carried out to the caller through this
  // variable.
  std::optional<error::AppError> refused;
  const std::function<void(LogProcess)> read = [&](LogProcess child) {
    // Held until the new thread is stored. A concurrent stop() either gets this lock later and
    // finds the child and reader, or has already set `stopped_`, which is checked again below
    // because the start ran without the registry lock.
    std::lock_guard reader_lock(state->reader_mutex_);
    // The last reader has passed its end step (the flag was clear), so this join is short.
    if (state->reader_.joinable()) state->reader_.join();
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      stopped = stopped_;
    }
    if (stopped) {
      // No reader will exist for this child, so reaping it and clearing the running flag, normally
      // the reader's work, happen here.
      kill_and_reap(child.pid);
      std::lock_guard lock(state->running_mutex_);
      state->running_ = false;
      refused = error::AppError::internal("The log registry has stopped.");
      return;
    }
    {
      // Published before the reader exists; stored later, it could overwrite the -1 of a reader
      // that had already finished and leave a reaped pid behind.
      std::lock_guard lock(state->child_mutex_);
      state->child_pid_ = child.pid;
    }
    // The thread shares ownership of the stream state and does not use the registry itself.
    state->reader_ = std::thread([state, udid, child = std::move(child)]() mutable {
      auto failure = read_log_stream(child, *state);
      {
        // Cleared only after the child is reaped and `child_pid_` reset; earlier, a new start
        // could have its own pid overwritten with -1.
        std::lock_guard lock(state->running_mutex_);
        state->running_ = false;
      }
      if (failure) logging::warn(kLogTarget, "simulator log stream stopped udid={} error={}", udid, *failure);
    });
  };
  auto result = run_start_if_idle<LogProcess>(state->running_mutex_, state->running_, start, read);
  if (!result.ok()) return result;
  if (refused) return std::move(*refused);
  return {};
}

std::vector<LogEntry> LogRegistry::snapshot(const std::string& udid, std::size_t limit, const LogFilters& filters) const {
  auto state = stream(udid);
  if (!state) return {};
  return state->matching(limit, filters);
}

void LogRegistry::stop() {
  std::vector<std::shared_ptr<LogStreamState>> states;
  {
    // The streams are copied so that this lock is released before any reader lock is taken.
    // ensure_started takes them in the opposite order, reader lock first, and holding both here
    // could deadlock.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& [udid, state] : streams_) states.push_back(state);
  }
  for (const auto& state : states) {
    std::lock_guard reader_lock(state->reader_mutex_);
    {
      std::lock_guard lock(state->child_mutex_);
      // Only signals; the reader reaps. The child lock must be free again before the join, because
      // the reader needs it to finish.
      if (state->child_pid_ > 0) ::kill(state->child_pid_, SIGKILL);
    }
    if (state->reader_.joinable()) state->reader_.join();
  }
}

}  // namespace kelmora::logs
