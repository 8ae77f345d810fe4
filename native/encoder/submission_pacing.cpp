#include "native/encoder/submission_pacing.hpp"

#include <algorithm>

namespace kelmora::native::encoder {

std::uint64_t SubmissionPacing::release_us() const {
  if (next_due_us == 0) return 0;
  const std::uint64_t tolerance = tolerance_us();
  const std::uint64_t slot = next_due_us > tolerance ? next_due_us - tolerance : 0;
  return std::max(slot, last_submission_us + interval_us - tolerance);
}

std::uint64_t SubmissionPacing::delay_us(std::uint64_t now_us, bool key_frame_needed) {
  const std::uint64_t release = release_us();
  if (key_frame_needed || now_us >= release) return 0;
  ++paced_frames;
  // A frame already in its slot, held only by the spacing after the last submission, goes as
  // soon as that allows; an earlier one waits for the end of the slot.
  const std::uint64_t tolerance = tolerance_us();
  const std::uint64_t slot = next_due_us > tolerance ? next_due_us - tolerance : 0;
  return (now_us >= slot ? release : next_due_us + tolerance) - now_us;
}

std::uint64_t SubmissionPacing::repeat_delay_us(std::uint64_t now_us) const {
  if (next_due_us == 0) return 0;
  const std::uint64_t at = next_due_us + tolerance_us();
  return at > now_us ? at - now_us : 0;
}

void SubmissionPacing::record_submission(std::uint64_t now_us, std::uint64_t offered_us) {
  const std::uint64_t tolerance = tolerance_us();
  const std::uint64_t opened = release_us();
  last_submission_us = now_us;
  if (next_due_us == 0 || now_us + tolerance < next_due_us) {  // the first frame, or an early key frame
    next_due_us = now_us + interval_us;
    lead_us = 0;
    return;
  }
  if (now_us > next_due_us + tolerance) {  // late: the step follows this frame
    lead_us = std::min(lead_us + (now_us - next_due_us), interval_us / 2);
    next_due_us = now_us + interval_us;
    return;
  }
  // In the slot. A frame that waited for it takes back some of what late frames moved.
  const std::uint64_t back = offered_us < opened ? std::min(lead_us, tolerance) : 0;
  lead_us -= back;
  next_due_us += interval_us - back;
}

}  // namespace kelmora::native::encoder
