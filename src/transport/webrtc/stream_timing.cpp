/*
 * Turns time stamps, rates and packet counts into sample durations, write limits and pauses. Only
 * SampleClock keeps state, the last time stamp, so frames must reach it in order; the other
 * functions work from their arguments or the setting.
 */
#include "transport/webrtc/stream_timing.hpp"

#include <algorithm>
#include <string>

#include "env/settings.hpp"

namespace kelmora::transport::webrtc {
namespace {
// The rate without a setting: 16,666 us per frame.
constexpr std::uint32_t kDefaultRealtimeFps = 60;
constexpr Micros kDefaultDuration{16'667};
}  // namespace

Micros realtime_sample_duration(std::optional<std::string_view> setting) {
  return Micros(1'000'000 / env::clamped_value(setting, kDefaultRealtimeFps, 15, 240));
}

Micros realtime_sample_duration() {
  return Micros(1'000'000 / env::clamped_number("KELMORA_REALTIME_FPS", kDefaultRealtimeFps, 15, 240));
}

Micros SampleClock::next(std::uint64_t timestamp_us) {
  if (realtime_ && !android_) {
    last_ = timestamp_us;
    return realtime_duration_;
  }
  Micros duration = realtime_ ? realtime_duration_ : kDefaultDuration;
  // The first frame, or one whose time stamp does not move forward, keeps the default; the check
  // also stops the unsigned subtraction from wrapping.
  if (last_ && timestamp_us > *last_) duration = Micros(static_cast<std::int64_t>(timestamp_us - *last_));
  last_ = timestamp_us;
  return std::clamp(duration, Micros(1'000), Micros(100'000));
}

Micros write_budget(bool realtime, bool keyframe, Micros realtime_duration) {
  using namespace std::chrono_literals;
  if (!realtime) return 120ms;
  if (keyframe) return 90ms;
  return std::max<Micros>(2 * realtime_duration, 45ms);
}

PacingPlan pacing_plan(bool realtime, std::size_t packets, Micros duration) {
  if (realtime || packets < 12) return {};
  // For 40 packets over 16,667 us, 16 / 4 gives 4 chunks of 10 packets, with a pause of 4,166 us
  // after each but the last.
  auto chunks = std::max<std::size_t>(static_cast<std::size_t>(duration.count() / 1000) / 4, 1);
  chunks = std::min(chunks, packets - 1);
  PacingPlan plan;
  plan.packets_per_chunk = std::max<std::size_t>((packets + chunks - 1) / chunks, 1);
  plan.pause = std::clamp(Micros(duration.count() / static_cast<std::int64_t>(chunks)), Micros(1'000), Micros(5'000));
  return plan;
}

}  // namespace kelmora::transport::webrtc
