#pragma once
// The native layer's one blocking runner of child processes: no shell, no PATH search, output
// captured in temporary files (a child can never stall on a full pipe), optional standard-input
// bytes, and a time limit with an escalating kill. Failures are errors of the domain
// "KelMora.ProcessRunner".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::process {

inline constexpr std::string_view kProcessRunnerDomain = "KelMora.ProcessRunner";
//! The status of a run that reached its time limit.
inline constexpr int kTimedOutStatus = 124;

//! What a finished child left behind; never changed after construction.
class ZRPProcessResult {
 public:
  ZRPProcessResult(int status, std::string stdout_data, std::string stderr_data);

  //! Exit code; 128 + signal for a killed child; 124 after a time-out; 1 after a failed wait.
  int terminationStatus() const { return status_; }
  const std::string& stdoutData() const { return stdout_data_; }
  const std::string& stderrData() const { return stderr_data_; }
  //! The bytes as text; empty when they are not valid UTF-8.
  const std::string& stdoutString() const { return stdout_string_; }
  const std::string& stderrString() const { return stderr_string_; }

  //! Set only when waiting for the child failed (code 5); the result then has status 1.
  const std::optional<NativeError>& waitError() const { return wait_error_; }
  void set_wait_error(NativeError error) { wait_error_ = std::move(error); }

 private:
  int status_;
  std::string stdout_data_, stderr_data_, stdout_string_, stderr_string_;
  std::optional<NativeError> wait_error_;
};

struct ZRPProcessRunner {
  //! Runs `launch_path` (also argument zero) with `arguments`. `input` goes to standard input,
  //! which then ends; none gives /dev/null. `timeout_sec` not above 0 (or NaN) means no limit;
  //! at the limit the child gets `timeout_signal` (SIGTERM when below 1), then SIGKILL after 2 s
  //! of grace (10 s after SIGINT), and the status is 124 with the time-out message appended to
  //! standard error. Every descriptor of a run is close-on-exec, so concurrent runs never
  //! inherit each other's files or pipes.
  static error::Result<ZRPProcessResult, NativeError> run(const std::string& launch_path,
                                                          const std::vector<std::string>& arguments,
                                                          const std::optional<std::string>& input = std::nullopt,
                                                          double timeout_sec = 0, int timeout_signal = 15);
};

//! The last path component of `launch_path` (the whole path when it has none) and every
//! argument, joined by single blanks: "xcrun simctl list --json".
std::string ZRPCommandDescription(std::string_view launch_path, const std::vector<std::string>& arguments);

//! What a run stopped at its limit reports: "xcrun simctl list --json timed out after 3s." (the
//! limit rounded up to whole seconds).
std::string ZRPTimeoutDescription(std::string_view launch_path, const std::vector<std::string>& arguments,
                                  double timeout_sec);

//! An error of "KelMora.ProcessRunner"; an empty message becomes "Process failed.".
NativeError ZRPProcessRunnerError(std::int64_t code, std::string message);

//! The per-user temporary directory: TMPDIR, else /tmp.
std::string temporary_directory();

}  // namespace kelmora::native::process
