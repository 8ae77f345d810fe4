#pragma once
// The stream settings the H.264 encoder reads from the settings store, with the encoder's own
// defaults and ranges (narrower than the service's), and the sizes and rates derived from them.
// Every function reads the store at its call, so changed settings take effect at the next
// reconfiguration, session or frame, as each caller decides. A caller that needs several
// settings together passes one snapshot to each read, so it never sees a change half made.
#include <cstdint>
#include <optional>
#include <string_view>

#include "env/settings.hpp"

namespace kelmora::native::encoder {

enum class EncoderMode : std::uint64_t { automatic = 0, hardware = 1 };

//! "hardware" and "software" (any letter case) give hardware; every other word, empty or none,
//! gives auto.
EncoderMode encoder_mode_from_word(std::optional<std::string_view> word);
//! "1", "true", "yes", "on" (any letter case) are on; anything else, or none, is off.
bool realtime_flag_from_word(std::optional<std::string_view> word);
//! KELMORA_VIDEO_CODEC and KELMORA_REALTIME_STREAM, read now.
EncoderMode configured_mode_from_settings(const env::Snapshot& settings = *env::snapshot());
bool realtime_stream_from_settings(const env::Snapshot& settings = *env::snapshot());

//! The named setting read like strtol in base 10 (env::NumberForm::leading_integer: leading
//! blanks and a sign allowed, text after the digits ignored; default when unset or without
//! digits), clamped to min..max.
std::uint32_t integer_setting(std::string_view name, std::uint32_t fallback, std::uint32_t min, std::uint32_t max,
                              const env::Snapshot& settings = *env::snapshot());

std::uint32_t realtime_fps(const env::Snapshot& settings = *env::snapshot());       //!< KELMORA_REALTIME_FPS: 30, 15..240
std::uint32_t local_stream_fps(const env::Snapshot& settings = *env::snapshot());   //!< KELMORA_LOCAL_STREAM_FPS: 120, 15..240
std::uint32_t expected_fps(bool realtime, const env::Snapshot& settings = *env::snapshot());
//! KELMORA_REALTIME_MAX_EDGE (1440, 720..4096) in realtime mode, else 1600.
std::uint32_t max_edge(bool realtime, const env::Snapshot& settings = *env::snapshot());
//! KELMORA_REALTIME_BITS_PER_PIXEL (4, 1..10) in realtime mode, else 6.
std::uint32_t bits_per_pixel(bool realtime, const env::Snapshot& settings = *env::snapshot());
//! KELMORA_REALTIME_MIN_BITRATE (3,000,000, 750,000..20,000,000) in realtime mode, else 3,000,000.
std::uint32_t bit_rate_floor(bool realtime, const env::Snapshot& settings = *env::snapshot());

struct FrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

//! The encoded size of a `width` × `height` frame under the longest edge `edge`: unchanged when
//! it fits, else each edge scaled by edge / longest, rounded, raised to 2 and made even.
FrameSize target_size(std::int32_t width, std::int32_t height, std::uint32_t edge);
//! max(width × height × factor, floor), at most 2,147,483,647.
std::int64_t average_bit_rate(std::int32_t width, std::int32_t height, std::uint32_t factor, std::uint32_t floor);

//! llround(1e6 / expected fps): 33,333 µs in realtime mode by default, 8,333 otherwise.
std::uint64_t hardware_frame_interval_us(bool realtime, const env::Snapshot& settings = *env::snapshot());
//! The hardware interval in realtime mode, else 16,667 µs. Only reported.
std::uint64_t software_frame_interval_us(bool realtime, const env::Snapshot& settings = *env::snapshot());
//! Frames allowed inside the compression session at once: 3 in realtime mode, else 2.
std::uint64_t in_flight_limit(bool realtime);
//! interval × (in-flight limit + 1) in realtime mode, else one interval.
std::uint64_t latency_budget_us(bool realtime, std::uint64_t interval_us);

}  // namespace kelmora::native::encoder
