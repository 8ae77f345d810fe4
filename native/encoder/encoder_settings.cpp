/*
 * Derives the encoder's mode, rates, sizes and time budgets from a settings snapshot. Numeric
 * settings pass through one clamping reader, and the frame rate then sets the frame interval,
 * which in turn sets the latency budget. Outside realtime mode the edge, bit-rate factor and floor
 * are fixed and the store is not consulted for them.
 */
#include "native/encoder/encoder_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "text/ascii.hpp"

namespace kelmora::native::encoder {
namespace {

// The encoder reads its flag without trimming: " on" is off.
constexpr env::FlagRule kRealtimeFlag{.trim = false};

}  // namespace

EncoderMode encoder_mode_from_word(std::optional<std::string_view> word) {
  if (!word) return EncoderMode::automatic;
  const std::string w = text::ascii_lower(*word);
  // "software" selects the hardware mode as well; there is no separate software mode.
  return (w == "hardware" || w == "software") ? EncoderMode::hardware : EncoderMode::automatic;
}

bool realtime_flag_from_word(std::optional<std::string_view> word) {
  return word && env::reads_as_on(*word, kRealtimeFlag);
}

EncoderMode configured_mode_from_settings(const env::Snapshot& settings) {
  auto it = settings.find("KELMORA_VIDEO_CODEC");
  // An unset variable becomes no word at all, which gives automatic.
  return encoder_mode_from_word(it != settings.end() ? std::optional<std::string_view>(it->second) : std::nullopt);
}

bool realtime_stream_from_settings(const env::Snapshot& settings) {
  return env::flag(settings, "KELMORA_REALTIME_STREAM", kRealtimeFlag);
}

std::uint32_t integer_setting(std::string_view name, std::uint32_t fallback, std::uint32_t min, std::uint32_t max,
                              const env::Snapshot& settings) {
  return env::clamped_number(settings, name, fallback, min, max, env::NumberForm::leading_integer);
}

std::uint32_t realtime_fps(const env::Snapshot& s) { return integer_setting("KELMORA_REALTIME_FPS", 30, 15, 240, s); }
std::uint32_t local_stream_fps(const env::Snapshot& s) {
  return integer_setting("KELMORA_LOCAL_STREAM_FPS", 120, 15, 240, s);
}
// Passes its snapshot on, so the rate comes from the same settings as the caller's other reads.
std::uint32_t expected_fps(bool realtime, const env::Snapshot& s) {
  return realtime ? realtime_fps(s) : local_stream_fps(s);
}

std::uint32_t max_edge(bool realtime, const env::Snapshot& s) {
  return realtime ? integer_setting("KELMORA_REALTIME_MAX_EDGE", 1440, 720, 4096, s) : 1600;
}
// A factor on the picture's pixel count alone: average_bit_rate does not multiply by the frame
// rate.
std::uint32_t bits_per_pixel(bool realtime, const env::Snapshot& s) {
  return realtime ? integer_setting("KELMORA_REALTIME_BITS_PER_PIXEL", 4, 1, 10, s) : 6;
}
std::uint32_t bit_rate_floor(bool realtime, const env::Snapshot& s) {
  return realtime ? integer_setting("KELMORA_REALTIME_MIN_BITRATE", 3'000'000, 750'000, 20'000'000, s) : 3'000'000;
}

// One scale for both edges keeps the aspect ratio. 1170 × 2532 under 1600 scales by about 0.632 to
// 739 × 1600, and the even step makes it 738 × 1600. A frame that already fits is returned as it
// is, even with odd edges.
FrameSize target_size(std::int32_t width, std::int32_t height, std::uint32_t edge) {
  const std::int32_t longest = std::max(width, height);
  // Compared as 64-bit values, so the signed edge is not converted to unsigned. An empty or
  // negative size also returns here, before the division.
  if (longest <= 0 || static_cast<std::int64_t>(longest) <= static_cast<std::int64_t>(edge)) return {width, height};
  const double scale = static_cast<double>(edge) / static_cast<double>(longest);
  auto fit = [&](std::int32_t side) {
    auto scaled = static_cast<std::int64_t>(std::llround(static_cast<double>(side) * scale));
    // Keeps the short edge of a very thin picture from rounding to 0.
    if (scaled < 3) scaled = 2;
    // Clearing the lowest bit rounds down, so the result never exceeds the edge limit.
    return static_cast<std::int32_t>(scaled & ~std::int64_t{1});
  };
  return {fit(width), fit(height)};
}

// 738 × 1600 with factor 6 gives 7,084,800; 640 × 360 with factor 4 gives only 921,600 and is
// raised to a floor of 3,000,000. A negative side counts as 0 and so yields the floor.
std::int64_t average_bit_rate(std::int32_t width, std::int32_t height, std::uint32_t factor, std::uint32_t floor) {
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
  const std::int64_t rate = std::max<std::int64_t>(pixels * factor, floor);
  return std::min<std::int64_t>(rate, 2'147'483'647);
}

std::uint64_t hardware_frame_interval_us(bool realtime, const env::Snapshot& s) {
  // The rate is clamped to at least 15, so this cannot divide by zero.
  return static_cast<std::uint64_t>(std::llround(1'000'000.0 / expected_fps(realtime, s)));
}
std::uint64_t software_frame_interval_us(bool realtime, const env::Snapshot& s) {
  return realtime ? hardware_frame_interval_us(true, s) : 16'667;
}
std::uint64_t in_flight_limit(bool realtime) { return realtime ? 3 : 2; }
std::uint64_t latency_budget_us(bool realtime, std::uint64_t interval_us) {
  // At 30 frames per second this is 33,333 × 4 = 133,332 µs: room for the three frames in flight
  // and one more.
  return realtime ? interval_us * (in_flight_limit(true) + 1) : interval_us;
}

}  // namespace kelmora::native::encoder
