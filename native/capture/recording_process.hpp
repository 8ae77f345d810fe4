#pragma once
// One screen-recording child process: standard input on the null device, standard output and
// standard error on two pipes that a reader thread drains into buffers as data arrives, the
// start message looked for on standard error, and the interrupt-terminate-kill escalation that
// ends it. A process still running when its owner lets go is killed and reaped.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::capture {

//! The text on standard error that says the recording runs.
inline constexpr std::string_view kRecordingStartedText = "Recording started";

//! The waits of the stop escalation, in seconds.
struct StopWaits {
  double terminate = 2;  //!< after SIGTERM
  double kill = 2;       //!< after SIGKILL
};

class RecordingProcess {
 public:
  //! Starts `launch_path` with `arguments`; the error is the start's system error text.
  static error::Result<std::unique_ptr<RecordingProcess>, NativeError> launch(const std::string& launch_path,
                                                                             const std::vector<std::string>& arguments);
  RecordingProcess(pid_t pid, fd::UniqueFd out, fd::UniqueFd err, fd::UniqueFd wake_read, fd::UniqueFd wake_write);
  ~RecordingProcess();
  RecordingProcess(const RecordingProcess&) = delete;
  RecordingProcess& operator=(const RecordingProcess&) = delete;

  //! False once the process has exited (it is reaped then).
  bool running();
  //! Polls every 10 ms until the process exited or `seconds` passed; true when it no longer runs.
  bool wait_for_exit(double seconds);
  //! Takes the start signal without blocking: true once, after the start message was seen.
  bool take_start_signal() { return start_signal_.try_acquire(); }
  //! SIGINT and up to `first_wait` s for the exit, then SIGTERM, then SIGKILL. True when the
  //! process ended by itself after the interrupt (within `first_wait`) with exit status 0.
  bool stop(double first_wait, const StopWaits& waits);
  //! SIGKILL and up to `seconds` for the exit, reaped on this thread; true when it no longer runs.
  bool kill_and_reap(double seconds);
  //! SIGKILL unless the process has been reaped; leaves the reaping to the owner's thread. Any
  //! thread.
  void kill_now();
  //! Ends the pipe reader; when the process has exited, what is left in the pipes is read too.
  void close_pipes();

  std::string stdout_snapshot() const;
  std::string stderr_snapshot() const;

 private:
  void read_loop();
  //! One read of `fd` appended to `buffer` under its lock; the read's result.
  ssize_t append(int fd, std::string& buffer, bool is_stderr);

  pid_t pid_;
  //! Held while reaping, so that `kill_now` never signals a pid that was handed back.
  std::mutex reap_mutex_;
  bool reaped_ = false;
  int wait_status_ = 0;  //!< as waitpid gave it, once reaped
  fd::UniqueFd out_, err_, wake_read_, wake_write_;
  mutable std::mutex stdout_mutex_, stderr_mutex_;
  std::string stdout_data_, stderr_data_;
  bool started_ = false;  // guarded by stderr_mutex_
  std::binary_semaphore start_signal_{0};
  std::thread reader_;
};

}  // namespace kelmora::native::capture
