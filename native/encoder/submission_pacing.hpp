#pragma once
// Submission pacing that follows the frames. Each submission moves a step one frame interval on
// from the later of the step and the submission; a frame may go as soon as the step, less almost
// an interval of credit, has come, and never sooner than the interval less a tolerance (an eighth
// of the interval) after the last submission. So a frame that comes when it may goes at once, and
// an earlier one waits only until it may (the newest frame taking the place of a waiting one).
// A source at the paced rate whose frames first came early draws its submissions back onto its
// own frames by up to a tolerance a frame instead of keeping the phase of the first ones, while
// over any stretch no more frames go than intervals fit in it, plus one. The picture submitted
// last, offered again, waits for a tolerance past the step, so a new frame takes its place. An
// early frame of a source faster than the pacing waits for the rest of the interval, or for the
// source's next frame when that comes soon after, so that of such a source the frames that go are
// the ones that come on time, not the older ones before them.
// Key frames go at once; one that goes before its release moves only the spacing, not the step,
// so the frames after it keep their own phase instead of waiting for a step it pushed on.
#include <cstdint>
#include <optional>

namespace kelmora::native::encoder {

struct SubmissionPacing {
  std::uint64_t interval_us = 0;
  //! 0: no submission since the last reset, no limit.
  std::uint64_t next_due_us = 0;
  //! Drains that pacing held back.
  std::uint64_t paced_frames = 0;
  //! The time of the last submission (meaningful while `next_due_us` is not 0).
  std::uint64_t last_submission_us = 0;

  std::uint64_t tolerance_us() const { return interval_us / 8; }
  //! The time from which a frame goes at once: the step less the interval and a tolerance, never
  //! sooner than the interval less a tolerance after the last submission; 0 when any time may.
  std::uint64_t release_us() const;
  //! 0 when a frame may go at `now_us` (always for a key frame), else the wait until the release,
  //! counting one paced frame. A frame of a source faster than the pacing waits at least until an
  //! interval has passed since the last submission; when the source's next frame is due so soon
  //! after that that it would be fresher than this one then, it waits for that frame instead
  //! (a tolerance past its due time), which takes its place.
  struct FasterSource {
    std::uint64_t offered_us;     //!< when the waiting frame came
    std::uint64_t next_frame_us;  //!< when the source's next frame is due
  };
  std::uint64_t delay_us(std::uint64_t now_us, bool key_frame_needed, std::optional<FasterSource> faster);
  //! For the picture submitted last, offered again (a refresh): 0 from a tolerance past the step
  //! on, else the wait until then, so a new frame that comes meanwhile takes it.
  std::uint64_t repeat_delay_us(std::uint64_t now_us) const;
  //! Moves the step after a submission at `now_us` of a frame that counts from `from_us` (at
  //! most `now_us`, and taken as no more than a tolerance before it); a submission `beyond_rate`
  //! (a key frame before its release) leaves the step.
  void record_submission(std::uint64_t now_us, std::uint64_t from_us, bool beyond_rate);
};

}  // namespace kelmora::native::encoder
