#include "native/capture/screen_capture.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "fd/unique_fd.hpp"
#include "native/capture/recording_process.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "native/process/process_runner.hpp"
#include "native/simctl/simctl.hpp"
#include "paths/private_dir.hpp"
#include "paths/state_dirs.hpp"
#include "platform/host_paths.hpp"
#include "platform/test_settings.hpp"
#include "random/uuid.hpp"
#include "text/utf8.hpp"

namespace kelmora::native::capture {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using simctl::ZRPSimctl;

NativeError simctl_error(std::int64_t code, std::string text) {
  return {std::string(simctl::kSimctlDomain), code, std::move(text)};
}

//! The text of output bytes; empty when they are not UTF-8.
std::string text_of(const std::string& bytes) { return text::is_valid_utf8(bytes) ? bytes : std::string(); }

//! Without white space and line ends at either side.
std::string trimmed(std::string_view value) { return std::string(text::trim_unicode(value)); }

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

//! A device id the tool would read as an option is refused before any argument list is built.
std::optional<NativeError> refused_udid(const std::string& udid, std::int64_t code) {
  if (!udid.starts_with("-")) return std::nullopt;
  return simctl_error(code, "Simulator UDID must not begin with \"-\": " + udid);
}

//! The directory of capture files: "captures" in the service's private record directory, so
//! that no other user can open a screen while it is written.
error::Result<fs::path, NativeError> capture_directory(std::int64_t code) {
  const auto dir = paths::workspace_record_dir() / "captures";
  for (const auto& private_dir : {dir.parent_path(), dir})
    if (auto made = paths::ensure_private_dir(private_dir); !made.ok())
      return simctl_error(code, "Unable to create the capture directory: " + made.error().to_string());
  return dir;
}

//! A new capture path "kelmora-<UUID>.<extension>" in the capture directory. With `create`, the
//! file is made there (empty, mode 0600) for the tool to write into.
error::Result<std::string, NativeError> temporary_path(std::string_view extension, std::int64_t code,
                                                       bool create = false) {
  auto dir = capture_directory(code);
  if (!dir.ok()) return std::move(dir).error();
  auto uuid = random::random_uuid();
  if (!uuid.ok()) return simctl_error(code, uuid.error().to_string());
  auto path = (*dir / ("kelmora-" + *uuid + "." + std::string(extension))).string();
  if (create) {
    fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return simctl_error(code, "Unable to create " + path + ": " + std::strerror(errno));
  }
  return path;
}

void remove_file(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

//! The whole file; an error when it cannot be opened.
error::Result<Bytes, NativeError> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NativeError{"NSCocoaErrorDomain", 260, "The file “" + fs::path(path).filename().string() + "” couldn’t be opened because there is no such file."};
  Bytes bytes;
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec) bytes.reserve(static_cast<std::size_t>(size));
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  return bytes;
}

//! Reads the file until it holds bytes or `limit` s passed, 50 ms apart.
struct ReadBack {
  Bytes bytes;
  std::optional<NativeError> error;
};
ReadBack read_back(const std::string& path, double limit) {
  const auto deadline = Clock::now() + seconds(limit);
  ReadBack last;
  while (true) {
    auto read = read_file(path);
    last = read.ok() ? ReadBack{std::move(*read), std::nullopt} : ReadBack{{}, read.error()};
    if (!last.bytes.empty() || Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

//! "xcrun -f simctl": the launch path of the recording process.
error::Result<std::string, NativeError> locate_simctl() {
  auto run = process::ZRPProcessRunner::run(platform::host_path("/usr/bin/xcrun").string(), {"-f", "simctl"},
                                            std::nullopt, kToolTimeoutSec);
  if (!run.ok()) return std::move(run).error();
  const std::string path = trimmed(run->stdoutString());
  if (run->terminationStatus() != 0 || path.empty())
    return simctl_error(codes::kRecording,
                        run->stderrString().empty() ? "Unable to locate simctl." : run->stderrString());
  return path;
}

std::vector<std::string> record_arguments(const std::string& udid, const std::string& path) {
  return {"io", udid, "recordVideo", "--codec=h264", "--force", path};
}

NativeError launch_error(const NativeError& error) {
  if (error.description.empty()) return simctl_error(codes::kRecording, "Unable to launch simulator screen recording.");
  return error;
}

struct Recorder {
  std::string path;
  std::unique_ptr<RecordingProcess> process;
};

//! A new temporary MP4 path, simctl located and the recorder launched on that path; on failure
//! nothing is left behind.
error::Result<Recorder, NativeError> launch_recorder(const std::string& udid) {
  auto path = temporary_path("mp4", codes::kRecording, true);
  if (!path.ok()) return std::move(path).error();
  auto located = locate_simctl();
  if (!located.ok()) {
    remove_file(*path);
    return std::move(located).error();
  }
  auto launched = RecordingProcess::launch(*located, record_arguments(udid, *path));
  if (!launched.ok()) {
    remove_file(*path);
    return launch_error(launched.error());
  }
  return Recorder{*path, std::move(*launched)};
}

StopWaits stop_waits(const RecordingTimings& timings) { return {timings.terminate_wait, timings.kill_wait}; }

//! The tool's own text: standard error when not empty, else standard output.
std::string tool_text(const RecordingProcess& recording) {
  std::string text = text_of(recording.stderr_snapshot());
  return text.empty() ? text_of(recording.stdout_snapshot()) : text;
}

//! The tool's text without the lines of its start message, which tell nothing of a failure; the
//! rest exactly as written.
std::string failure_text(const RecordingProcess& recording) {
  const std::string text = tool_text(recording);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string_view line(text.data() + at, end - at);
    if (line.find(kRecordingStartedText) == std::string_view::npos) out += line;
    at = end;
  }
  return out;
}

//! The last line of `text` that is not blank, trimmed; empty when there is none.
std::string last_line(const std::string& text) {
  std::istringstream lines(text);
  std::string last, line;
  while (std::getline(lines, line))
    if (auto kept = trimmed(line); !kept.empty()) last = std::move(kept);
  return last;
}

//! The outcome of a finished recording: the bytes when the recorder ended by itself after the
//! interrupt or the file is a finished MP4. A recording that started and whose recorder was
//! ended, failed or left its file without an index is refused with its own message and the
//! tool's last error line as the cause; otherwise the error is the tool's text, its start
//! message left out.
error::Result<Bytes, NativeError> recording_outcome(const RecordingProcess& recording, ReadBack read, bool clean_exit,
                                                    bool start_seen) {
  if (!read.bytes.empty() && (clean_exit || has_complete_moov_box(read.bytes))) return std::move(read.bytes);
  std::string text = failure_text(recording);
  if (start_seen && (!clean_exit || !read.bytes.empty())) {
    std::string message = "Simulator screen recording ended before its MP4 was finished.";
    if (auto cause = last_line(text); !cause.empty()) message += " " + cause;
    return simctl_error(codes::kRecording, std::move(message));
  }
  if (!text.empty()) return simctl_error(codes::kRecording, std::move(text));
  if (!start_seen) return simctl_error(codes::kRecording, "Simulator screen recording did not start before the timeout.");
  if (read.error && !read.error->description.empty()) return simctl_error(codes::kRecording, read.error->description);
  return simctl_error(codes::kRecording, "Simulator screen recording command produced an empty MP4.");
}

struct RecordingSession {
  std::string identifier, udid, path;
  std::unique_ptr<RecordingProcess> process;
};

//! The recordings started and not yet stopped, and the simulators whose start is under way.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RecordingSession>> sessions;
  //! The one-shot recordings running now: their recorder and file.
  std::map<RecordingProcess*, std::string> one_shots;
  std::set<std::string> starting;
};
Registry& registry() {
  static Registry instance;
  return instance;
}

//! Releases a simulator's start slot when the start ends, whatever its outcome.
struct StartSlot {
  std::string udid;
  ~StartSlot() {
    std::lock_guard lock(registry().mutex);
    registry().starting.erase(udid);
  }
};

}  // namespace

RecordingTimings RecordingTimings::configured() {
  RecordingTimings timings;
  const double scale = platform::screen_recording_time_scale();
  if (scale == 1) return timings;
  for (double* value : {&timings.one_shot_extra, &timings.one_shot_min, &timings.one_shot_max, &timings.start_wait,
                        &timings.stop_wait, &timings.stop_wait_unstarted, &timings.terminate_wait, &timings.kill_wait,
                        &timings.read_back})
    *value *= scale;
  return timings;
}

bool has_complete_moov_box(const Bytes& bytes) {
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                         (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    std::size_t header = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) return false;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[at + 8 + static_cast<std::size_t>(i)];
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header || size > bytes.size() - at) return false;
    if (type == "moov") return true;
    at += static_cast<std::size_t>(size);
  }
  return false;
}

error::Result<Bytes, NativeError> screenshotPNGForSimulatorUDID(const std::string& udid, bool include_bezel) {
  if (auto refused = refused_udid(udid, codes::kScreenshot)) return *refused;
  auto path = temporary_path("png", codes::kScreenshot);
  if (!path.ok()) return std::move(path).error();
  // The bezel needs the simulator's record: its lookup runs beside the capture, and its outcome
  // counts only once the capture has succeeded.
  std::future<error::Result<nlohmann::ordered_json, NativeError>> record;
  if (include_bezel) {
    try {
      record = std::async(std::launch::async, [udid] { return ZRPSimctl().simulatorWithUDID(udid); });
    } catch (const std::system_error&) {
      // No thread: the lookup runs after the capture.
    }
  }
  auto run = ZRPSimctl::runSimctl({"io", udid, "screenshot", "--type=png", *path}, kToolTimeoutSec);
  if (!run.ok()) {
    remove_file(*path);
    return std::move(run).error();
  }
  if (run->terminationStatus() != 0) {
    remove_file(*path);
    return simctl_error(codes::kScreenshot, run->stderrString().empty() ? "Unable to capture simulator screenshot."
                                                                         : run->stderrString());
  }
  auto read = read_file(*path);
  remove_file(*path);
  if (!read.ok()) return std::move(read).error();
  if (read->empty()) return simctl_error(codes::kScreenshot, "Simulator screenshot command produced an empty PNG.");
  if (!include_bezel) return std::move(*read);
  auto found_record = record.valid() ? record.get() : ZRPSimctl().simulatorWithUDID(udid);
  if (!found_record.ok()) return std::move(found_record).error();
  std::string device_name;
  for (const char* key : {"deviceTypeName", "name"}) {
    auto found = found_record->find(key);
    if (found != found_record->end() && found->is_string()) {
      device_name = found->get<std::string>();
      break;
    }
  }
  auto composed = chrome::screenshotPNGDataForDeviceName(device_name, *read);
  if (!composed.ok()) return composed.error().value_or(NativeError{});
  return std::move(*composed);
}

error::Result<Bytes, NativeError> screenRecordingMP4ForSimulatorUDID(const std::string& udid, double d) {
  if (!std::isfinite(d) || !(d > 0))
    return simctl_error(codes::kRecordingDuration, "Screen recording duration must be finite and greater than zero.");
  if (auto refused = refused_udid(udid, codes::kRecording)) return *refused;
  const auto timings = RecordingTimings::configured();
  auto launched = launch_recorder(udid);
  if (!launched.ok()) return std::move(launched).error();
  const std::string path = launched->path;
  auto& recording = *launched->process;
  // Known until it ends, so that an abandon ends its recorder too.
  struct OneShot {
    RecordingProcess* process;
    ~OneShot() {
      std::lock_guard lock(registry().mutex);
      registry().one_shots.erase(process);
    }
  };
  {
    std::lock_guard lock(registry().mutex);
    registry().one_shots.emplace(&recording, path);
  }
  OneShot known{&recording};

  const double limit = std::clamp(d + timings.one_shot_extra, timings.one_shot_min, timings.one_shot_max);
  const auto deadline = Clock::now() + seconds(limit);
  bool started = false;
  while (Clock::now() < deadline) {
    if (recording.take_start_signal()) {
      started = true;
      const auto end = Clock::now() + seconds(d);
      while (recording.running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    if (!recording.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool clean_exit =
      recording.stop(started ? timings.stop_wait : timings.stop_wait_unstarted, stop_waits(timings));
  recording.close_pipes();
  auto read = read_back(path, timings.read_back);
  remove_file(path);
  return recording_outcome(recording, std::move(read), clean_exit, started);
}

error::Result<std::string, NativeError> startScreenRecordingForSimulatorUDID(const std::string& udid) {
  if (udid.empty()) return simctl_error(codes::kRecording, "Screen recording requires a simulator UDID.");
  if (auto refused = refused_udid(udid, codes::kRecording)) return *refused;
  {
    std::lock_guard lock(registry().mutex);
    bool busy = registry().starting.contains(udid);
    for (const auto& [id, session] : registry().sessions) busy = busy || session->udid == udid;
    if (busy) return simctl_error(codes::kRecording, "A screen recording is already in progress for this simulator.");
    registry().starting.insert(udid);
  }
  StartSlot slot{udid};
  const auto timings = RecordingTimings::configured();
  auto identifier = random::random_uuid();
  if (!identifier.ok()) return simctl_error(codes::kRecording, identifier.error().to_string());
  auto launched = launch_recorder(udid);
  if (!launched.ok()) return std::move(launched).error();
  auto session = std::make_shared<RecordingSession>(
      RecordingSession{*identifier, udid, launched->path, std::move(launched->process)});
  const auto deadline = Clock::now() + seconds(timings.start_wait);
  while (Clock::now() < deadline) {
    if (session->process->take_start_signal()) {
      std::lock_guard lock(registry().mutex);
      registry().sessions.emplace(session->identifier, session);
      return session->identifier;
    }
    if (!session->process->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  session->process->stop(timings.stop_wait_unstarted, stop_waits(timings));
  session->process->close_pipes();
  remove_file(session->path);
  std::string text = tool_text(*session->process);
  return simctl_error(codes::kRecording,
                      text.empty() ? "Simulator screen recording did not start before the timeout." : text);
}

error::Result<Bytes, NativeError> stopScreenRecordingWithID(const std::string& recording_id) {
  const std::string identifier = trimmed(recording_id);
  if (identifier.empty()) return simctl_error(codes::kRecording, "Screen recording stop requires a recording ID.");
  std::shared_ptr<RecordingSession> session;
  {
    std::lock_guard lock(registry().mutex);
    auto found = registry().sessions.find(identifier);
    if (found != registry().sessions.end()) {
      session = found->second;
      registry().sessions.erase(found);
    }
  }
  if (!session) return simctl_error(codes::kRecording, "No active simulator screen recording matched that ID.");
  const auto timings = RecordingTimings::configured();
  const bool clean_exit = session->process->stop(timings.stop_wait, stop_waits(timings));
  session->process->close_pipes();
  auto read = read_back(session->path, timings.read_back);
  remove_file(session->path);
  return recording_outcome(*session->process, std::move(read), clean_exit, true);
}

std::optional<std::string> screenRecordingUDID(const std::string& recording_id) {
  std::lock_guard lock(registry().mutex);
  auto found = registry().sessions.find(trimmed(recording_id));
  if (found == registry().sessions.end()) return std::nullopt;
  return found->second->udid;
}

std::size_t abandonAllScreenRecordings() {
  std::map<std::string, std::shared_ptr<RecordingSession>> sessions;
  {
    std::lock_guard lock(registry().mutex);
    sessions.swap(registry().sessions);
  }
  {
    // A one-shot recording's own thread reaps its recorder and reports; its file goes now.
    std::lock_guard lock(registry().mutex);
    for (auto& [process, path] : registry().one_shots) {
      process->kill_now();
      remove_file(path);
    }
  }
  const auto timings = RecordingTimings::configured();
  for (auto& [identifier, session] : sessions) {
    session->process->kill_and_reap(timings.kill_wait);
    session->process->close_pipes();
    remove_file(session->path);
  }
  return sessions.size();
}

}  // namespace kelmora::native::capture
