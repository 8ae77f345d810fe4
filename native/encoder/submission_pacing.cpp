#include "native/encoder/submission_pacing.hpp"

#include <algorithm>

namespace kelmora::native::encoder {

std::uint64_t SubmissionPacing::release_us() const {
  if (next_due_us == 0) return 0;
  // Credit short of a whole interval: one extra frame at most over any stretch.
  const std::uint64_t credit = interval_us - tolerance_us();
  const std::uint64_t stepped = next_due_us > credit ? next_due_us - credit : 0;
  return std::max(stepped, last_submission_us + interval_us - tolerance_us());
}

std::uint64_t SubmissionPacing::delay_us(std::uint64_t now_us, bool key_frame_needed,
                                         std::optional<FasterSource> faster) {
  const std::uint64_t release = release_us();
  if (key_frame_needed || now_us >= release) return 0;
  ++paced_frames;
  std::uint64_t until = release;
  if (faster) {
    const std::uint64_t rest = last_submission_us + interval_us;
    until = std::max(release, rest);
    // Waiting for the next frame costs less than the age this one would have by then.
    const std::uint64_t age = rest > faster->offered_us ? rest - faster->offered_us : 0;
    const std::uint64_t wait = faster->next_frame_us > rest ? faster->next_frame_us - rest : 0;
    if (faster->next_frame_us + tolerance_us() >= rest && 2 * wait < age)
      until = std::max(release, faster->next_frame_us + tolerance_us());
  }
  return until - now_us;
}

std::uint64_t SubmissionPacing::repeat_delay_us(std::uint64_t now_us) const {
  if (next_due_us == 0) return 0;
  const std::uint64_t at = next_due_us + tolerance_us();
  return at > now_us ? at - now_us : 0;
}

void SubmissionPacing::record_submission(std::uint64_t now_us, std::uint64_t from_us, bool beyond_rate) {
  last_submission_us = now_us;
  if (beyond_rate && next_due_us != 0) return;
  // No further back than a tolerance: a frame that went later than that after its offer would
  // lend the frames after it credit beyond one extra frame.
  from_us = std::max(from_us, now_us - std::min(now_us, tolerance_us()));
  next_due_us = (next_due_us == 0 ? from_us : std::max(next_due_us, from_us)) + interval_us;
}

}  // namespace kelmora::native::encoder
