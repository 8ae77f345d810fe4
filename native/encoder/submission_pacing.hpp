#pragma once
// Submission pacing that follows the frames. After a submission the next one is due one frame
// interval later; its slot reaches a tolerance (an eighth of the interval) either side of the due
// time. A frame that comes in the slot or after it goes at once: in the slot the next due time
// stays on the step (the phase neither drifts with timer lateness nor lets the rate rise above one
// frame per interval over time), after it the next due time counts from this frame. A frame that
// comes before the slot waits for it, and goes at the slot's end unless a newer frame came in
// the slot and took its place. A late frame moves the step later; the frames that then wait for
// their slot take it back by up to a tolerance each, so a source at the paced rate that was late
// once is not held for good. Whatever the step, a slot never opens sooner than the interval less
// a tolerance after the last submission, so no two frames come closer than that. The picture
// submitted last, offered again, yields the slot to any new frame. Key frames go at once.
#include <cstdint>

namespace kelmora::native::encoder {

struct SubmissionPacing {
  std::uint64_t interval_us = 0;
  //! 0: no submission since the last reset, no limit.
  std::uint64_t next_due_us = 0;
  //! Drains that pacing held back.
  std::uint64_t paced_frames = 0;
  //! How far late frames moved the step later, at most half an interval; taken back by frames
  //! that wait for their slot.
  std::uint64_t lead_us = 0;
  //! The time of the last submission (meaningful while `next_due_us` is not 0).
  std::uint64_t last_submission_us = 0;

  std::uint64_t tolerance_us() const { return interval_us / 8; }
  //! The start of the next slot, from which a frame goes at once, never sooner than the interval
  //! less a tolerance after the last submission; 0 when any time may.
  std::uint64_t release_us() const;
  //! 0 when a frame may go at `now_us` (always for a key frame), else the wait, counting one
  //! paced frame: until the release for a frame in its slot, else until the end of the slot.
  std::uint64_t delay_us(std::uint64_t now_us, bool key_frame_needed);
  //! For the picture submitted last, offered again (a refresh): 0 from the end of the slot on,
  //! else the wait until then, so a new frame that comes in the slot takes it.
  std::uint64_t repeat_delay_us(std::uint64_t now_us) const;
  //! Moves the due time after a submission at `now_us` of a frame offered at `offered_us`.
  void record_submission(std::uint64_t now_us, std::uint64_t offered_us);
};

}  // namespace kelmora::native::encoder
