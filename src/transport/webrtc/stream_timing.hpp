#pragma once
// The media stream's clock rules: sample durations, the per-frame write budget and the pacing
// of large frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelmora::transport::webrtc {

using Micros = std::chrono::microseconds;

//! 1,000,000 / fps for KELMORA_REALTIME_FPS (an unsigned decimal, fps clamped to 15..240);
//! 16,666 us when unset or not such a number.
Micros realtime_sample_duration();
//! The same rule over a given setting text (absent: unset).
Micros realtime_sample_duration(std::optional<std::string_view> setting);

//! The RTP time advance of each frame, from the frames' time stamps or the realtime rate.
class SampleClock {
 public:
  //! `realtime_duration` is read once by the caller.
  SampleClock(bool realtime, bool android, Micros realtime_duration)
      : realtime_(realtime), android_(android), realtime_duration_(realtime_duration) {}
  //! The duration to give the frame with this time stamp; remembers the time stamp.
  Micros next(std::uint64_t timestamp_us);

 private:
  bool realtime_;
  bool android_;
  Micros realtime_duration_;
  std::optional<std::uint64_t> last_;
};

//! 120 ms outside realtime mode; realtime: 90 ms for a key frame, else max(2 x duration, 45 ms).
Micros write_budget(bool realtime, bool keyframe, Micros realtime_duration);

struct PacingPlan {
  std::size_t packets_per_chunk = 0;  //!< 0: no pauses
  Micros pause{0};
  //! Pause after writing packet number `written` (from 1) of `total`.
  bool pause_after(std::size_t written, std::size_t total) const {
    return packets_per_chunk != 0 && written % packets_per_chunk == 0 && written < total;
  }
};

//! Pauses for frames of at least 12 packets outside realtime mode: duration_ms / 4 chunks
//! (1..packets-1), pause = duration / chunks within 1..5 ms.
PacingPlan pacing_plan(bool realtime, std::size_t packets, Micros duration);

}  // namespace kelmora::transport::webrtc
