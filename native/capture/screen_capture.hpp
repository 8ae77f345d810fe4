#pragma once
// Screenshots and screen recordings of a simulator through `simctl io`: the capture methods
// of the simulator tool's wrapper. Each capture writes one temporary file "kelmora-<UUID>.png"
// or ".mp4" that the operation reads and deletes on every outcome. Open-ended recordings live
// in one process-wide registry from recording identifier to session until they are stopped.
// Failures are errors of "KelMora.Simctl" (codes 13, 33, 34) or the errors of the runner and
// the simulator lookup passed on unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::capture {

namespace codes {
inline constexpr std::int64_t kScreenshot = 13, kRecordingDuration = 33, kRecording = 34;
}

//! The waits of the recordings, in seconds. `configured()` gives the defaults, each multiplied
//! by the platform's recording time scale (a test setting, platform/test_settings.hpp).
struct RecordingTimings {
  double one_shot_extra = 10, one_shot_min = 10, one_shot_max = 30;  //!< start deadline d + extra, clamped
  double start_wait = 10;                                            //!< open-ended start
  double stop_wait = 10, stop_wait_unstarted = 2;                    //!< after SIGINT
  double terminate_wait = 2, kill_wait = 2;
  double read_back = 2;
  static RecordingTimings configured();
};

//! The limit on one screenshot or locator run: a tool still running then is killed and reaped.
inline constexpr double kToolTimeoutSec = 60;

using Bytes = std::vector<std::uint8_t>;

//! "simctl io UDID screenshot --type=png PATH"; with `include_bezel`, composed into the
//! device's chrome.
error::Result<Bytes, NativeError> screenshotPNGForSimulatorUDID(const std::string& udid, bool include_bezel);
//! Records `duration_seconds` from the start message on and returns the finished MP4.
error::Result<Bytes, NativeError> screenRecordingMP4ForSimulatorUDID(const std::string& udid, double duration_seconds);
//! Starts an open-ended recording: its identifier (a new upper-case UUID).
error::Result<std::string, NativeError> startScreenRecordingForSimulatorUDID(const std::string& udid);
//! Stops the recording with the identifier (trimmed) and returns its MP4.
error::Result<Bytes, NativeError> stopScreenRecordingWithID(const std::string& recording_id);
//! The UDID of the running recording with the identifier (trimmed); none when there is none.
std::optional<std::string> screenRecordingUDID(const std::string& recording_id);

//! Ends every registered open-ended recording without reading it: each recorder is killed and
//! reaped and its temporary file removed. For the owner's shutdown; returns how many there were.
std::size_t abandonAllScreenRecordings();

//! True when `bytes` hold a top-level "moov" box that ends within them (a finished MP4).
bool has_complete_moov_box(const Bytes& bytes);

}  // namespace kelmora::native::capture
