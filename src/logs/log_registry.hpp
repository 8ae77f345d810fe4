#pragma once
// The live log of every simulator a client asked logs for: one log-tool child per UDID, read
// line by line into a ring of the newest entries. The ring outlives the child: a stream whose
// child has ended is idle, and the next `ensure_started` starts a new child beside the old
// entries.
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "fd/unique_fd.hpp"
#include "native/log_entry.hpp"
#include "native/log_filters.hpp"

namespace kelmora::logs {

using native::bridge::LogEntry;
using native::bridge::LogFilters;

//! The most entries a stream keeps; the oldest go first.
inline constexpr std::size_t kRingCapacity = 5000;

//! A started log-tool child: its pid and the read end of its standard output (none when the
//! child exposes no output).
struct LogProcess {
  pid_t pid = -1;
  fd::UniqueFd output;
};

//! Starts the log child for a UDID.
using ProcessStarter = std::function<error::AppResult<LogProcess>(const std::string& udid)>;

//! Runs `xcrun simctl spawn UDID log stream --style ndjson --level debug --type log
//! --ignore-dropped`: output to a pipe, standard error discarded, standard input inherited. A
//! start failure is `Native` "Unable to start simulator log stream. <reason>"; a UDID that
//! begins with "-" is `BadRequest` before any argument list is built.
error::AppResult<LogProcess> spawn_log_stream_process(const std::string& udid);

//! One line of the log tool (any bytes; invalid UTF-8 becomes U+FFFD) as an entry, or none for
//! a line to skip: blank, not beginning with "{" once trimmed, or not JSON.
std::optional<LogEntry> parse_log_entry(std::string_view line);

//! One simulator's stream: whether a child runs for it, and its ring. The ring lock and the
//! running lock are never held together.
class LogStreamState {
 public:
  //! Appends at the back and drops from the front past `kRingCapacity`.
  void push(LogEntry entry);
  //! The newest `limit` entries that pass `filters`, oldest first.
  std::vector<LogEntry> matching(std::size_t limit, const LogFilters& filters) const;
  //! Whether a child runs (or is being started).
  bool running() const;
  //! The pid of the running child, or -1.
  pid_t child_pid() const;

 private:
  friend class LogRegistry;
  friend std::optional<std::string> read_log_stream(LogProcess& child, LogStreamState& state);

  mutable std::mutex ring_mutex_;
  std::deque<LogEntry> entries_;

  mutable std::mutex running_mutex_;
  bool running_ = false;

  // The child's pid while it is unreaped; it is reaped under this lock, so a kill under it
  // never reaches a reused pid.
  mutable std::mutex child_mutex_;
  pid_t child_pid_ = -1;
  // The reader of the current (or last) child, under its own lock; joined before the next
  // starts and when the registry stops.
  std::mutex reader_mutex_;
  std::thread reader_;
};

//! Sets `running` under `mutex` unless it is set already (then success at once); runs `start`
//! without the lock; a failed start clears the flag again and returns its error, a good one
//! hands its value to `read` (which takes over clearing the flag).
template <class T>
error::AppResult<void> run_start_if_idle(std::mutex& mutex, bool& running, const std::function<error::AppResult<T>()>& start,
                                         const std::function<void(T)>& read) {
  {
    std::lock_guard lock(mutex);
    if (running) return {};
    running = true;
  }
  auto started = start();
  if (!started.ok()) {
    std::lock_guard lock(mutex);
    running = false;
    return std::move(started).error();
  }
  read(std::move(*started));
  return {};
}

//! The reader's body: every line of the child's output parsed into the ring until the output
//! ends or fails (a line that grows past 1 MiB is dropped, and reading goes on at the next);
//! then the child is killed (when it still runs) and reaped, whatever ended the read. Returns
//! the read error's text, if any.
std::optional<std::string> read_log_stream(LogProcess& child, LogStreamState& state);

//! All streams of the service, one per UDID ever asked for (never removed). Shared by the
//! handlers through `api::routes::AppState`; the destructor stops every child and reader.
class LogRegistry {
 public:
  //! Starts children with `spawn_log_stream_process`.
  LogRegistry();
  explicit LogRegistry(ProcessStarter starter);
  ~LogRegistry();
  LogRegistry(const LogRegistry&) = delete;
  LogRegistry& operator=(const LogRegistry&) = delete;

  //! Makes sure a stream exists for `udid` and, unless one runs, starts its child and reader.
  //! Blocks for the start (call it on the blocking pool).
  error::AppResult<void> ensure_started(const std::string& udid);

  //! The newest `limit` entries of `udid`'s ring that pass `filters`, oldest first (newest
  //! last); empty for a UDID without a stream. Never starts a stream.
  std::vector<LogEntry> snapshot(const std::string& udid, std::size_t limit, const LogFilters& filters = {}) const;

  //! The stream of `udid`, or none before its first `ensure_started`.
  std::shared_ptr<LogStreamState> stream(const std::string& udid) const;

  //! Number of UDIDs with a stream.
  std::size_t stream_count() const;

  //! Kills every running child and joins the readers; later starts are refused.
  void stop();

 private:
  ProcessStarter starter_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LogStreamState>> streams_;
  bool stopped_ = false;
  std::string hook_name_;
};

//! The target of this module's log events.
inline constexpr std::string_view kLogTarget = "kelmora::logs";

}  // namespace kelmora::logs
