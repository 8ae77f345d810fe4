#pragma once
// The submission grid: after a submission the next one is due one frame interval later, on a
// fixed grid that late frames do not shift. Key frames go at once.
#include <cstdint>

namespace kelmora::native::encoder {

struct SubmissionPacing {
  std::uint64_t interval_us = 0;
  //! 0: no submission since the last reset, no limit.
  std::uint64_t next_due_us = 0;
  //! Drains that pacing held back.
  std::uint64_t paced_frames = 0;

  //! 0 when a frame may go at `now_us` (always for a key frame), else the wait, counting one
  //! paced frame.
  std::uint64_t delay_us(std::uint64_t now_us, bool key_frame_needed);
  //! Moves the due time after a submission at `now_us`.
  void record_submission(std::uint64_t now_us);
};

}  // namespace kelmora::native::encoder
