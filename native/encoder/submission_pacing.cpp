#include "native/encoder/submission_pacing.hpp"

namespace kelmora::native::encoder {

std::uint64_t SubmissionPacing::delay_us(std::uint64_t now_us, bool key_frame_needed) {
  if (key_frame_needed || next_due_us == 0 || now_us >= next_due_us) return 0;
  ++paced_frames;
  return next_due_us - now_us;
}

void SubmissionPacing::record_submission(std::uint64_t now_us) {
  if (next_due_us == 0) {
    next_due_us = now_us + interval_us;
  } else if (now_us >= next_due_us && interval_us > 0) {
    next_due_us += interval_us * ((now_us - next_due_us) / interval_us + 1);
  }
}

}  // namespace kelmora::native::encoder
