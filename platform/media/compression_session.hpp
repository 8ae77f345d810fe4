#pragma once
// An H.264 compression session over libx264, in the shape of the platform's hardware session:
// created for one picture size, configured through properties, prepared, then fed pixel buffers
// with a presentation time. Frames are encoded in submission order on the session's own serial
// queue and each result reaches the output callback there (or on the caller's thread inside
// `complete_frames`). Output is H.264 with 4-byte big-endian NAL lengths (never start codes);
// SPS and PPS are not repeated in the stream but kept in the format description.
//
// What the session always does whatever the properties say: no frame delay, no lookahead,
// no B-frames. Constrained baseline means CAVLC, one reference direction, no 8x8 transform.
// Odd picture sizes are encoded one pixel larger with the last row or column repeated.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "platform/media/format_description.hpp"
#include "platform/media/media_clock.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/sample_buffer.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::platform::media {

enum class CompressionProperty {
  real_time,
  maximize_power_efficiency,
  allow_temporal_compression,
  allow_frame_reordering,
  allow_open_gop,
  profile_level,
  h264_entropy_mode,
  expected_frame_rate,
  max_key_frame_interval,
  max_key_frame_interval_duration,
  average_bit_rate,
  prioritize_encoding_speed_over_quality,
  maximum_real_time_frame_rate,
  max_frame_delay_count,
  suggested_look_ahead_frame_count,
  // Read only.
  using_hardware_accelerated_video_encoder,
  encoder_id,
  supported_preset_dictionaries,
};

using PropertyValue = std::variant<bool, std::int64_t, double, std::string>;

inline constexpr std::string_view kProfileLevelH264ConstrainedBaselineAutoLevel = "H264_ConstrainedBaseline_AutoLevel";
inline constexpr std::string_view kProfileLevelH264BaselineAutoLevel = "H264_Baseline_AutoLevel";
inline constexpr std::string_view kProfileLevelH264MainAutoLevel = "H264_Main_AutoLevel";
inline constexpr std::string_view kProfileLevelH264HighAutoLevel = "H264_High_AutoLevel";
inline constexpr std::string_view kH264EntropyModeCAVLC = "CAVLC";
inline constexpr std::string_view kH264EntropyModeCABAC = "CABAC";
//! What `encoder_id` reads back.
inline constexpr std::string_view kSoftwareEncoderId = "x264";

//! Which encoder the caller asks for. The stand-in has one encoder and serves every request
//! with it; it reports that no hardware encoder is in use.
struct EncoderSpecification {
  std::optional<std::string> encoder_id;
  bool require_hardware_accelerated = false;
  bool enable_hardware_accelerated = false;
};

class CompressionSession : public std::enable_shared_from_this<CompressionSession> {
  struct PrivateTag {};

 public:
  //! Called once per submitted frame, in submission order: with a sample on success, with a
  //! non-zero status and no sample when the frame failed. `source_frame_ref` is the value given
  //! to `encode_frame`.
  using OutputCallback = std::function<void(std::uint64_t source_frame_ref, MediaStatus status,
                                            std::shared_ptr<const SampleBuffer> sample)>;
  using Created = error::Result<std::shared_ptr<CompressionSession>, MediaStatus>;

  //! Width and height 1..16384; codec must be H.264.
  static Created create(std::int32_t width, std::int32_t height, FourCC codec, const EncoderSpecification& spec,
                        OutputCallback output, std::shared_ptr<MediaClock> clock);
  CompressionSession(PrivateTag, std::int32_t width, std::int32_t height, OutputCallback output,
                     std::shared_ptr<MediaClock> clock);
  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }

  //! Before `prepare_to_encode_frames` only; unknown values give kMediaInvalidArgument and
  //! read-only properties kMediaUnsupported.
  MediaStatus set_property(CompressionProperty key, const PropertyValue& value);
  //! None for a property with no value (the preset dictionaries are never offered).
  std::optional<PropertyValue> copy_property(CompressionProperty key) const;

  //! Opens the encoder with the properties set so far and reads the parameter sets.
  MediaStatus prepare_to_encode_frames();
  //! The stream's format (with SPS and PPS) once prepared, else null.
  std::shared_ptr<const FormatDescription> format_description() const;

  //! Queues one picture of any supported 32-bit format; it must have the session's size.
  //! Prepares the session first when that has not been done.
  MediaStatus encode_frame(std::shared_ptr<PixelBuffer> image, MediaTime presentation_time, bool force_key_frame,
                           std::uint64_t source_frame_ref);
  //! Encodes every queued frame on the calling thread, so all their outputs have been
  //! delivered when it returns.
  MediaStatus complete_frames();
  //! Stops: queued frames are dropped without output, a running encode is waited for (unless
  //! called from the output callback), the encoder is closed. Later calls fail with
  //! kMediaSessionInvalid.
  void invalidate();

 private:
  struct Job {
    std::shared_ptr<PixelBuffer> image;
    MediaTime pts;
    bool force_key;
    std::uint64_t ref;
  };
  struct Encoder;

  MediaStatus prepare_locked();
  //! Encodes queued jobs until the queue is empty (or the session is invalid).
  void run_jobs();
  void encode_one(Job& job);

  const std::int32_t width_;
  const std::int32_t height_;
  const OutputCallback output_;
  const std::shared_ptr<MediaClock> clock_;
  std::shared_ptr<dispatch::SerialQueue> queue_;

  // Properties, guarded by `encode_mutex_`.
  struct Settings {
    bool real_time = false;
    bool allow_frame_reordering = true;
    bool allow_open_gop = false;
    std::string profile_level = std::string(kProfileLevelH264ConstrainedBaselineAutoLevel);
    std::string entropy_mode = std::string(kH264EntropyModeCAVLC);
    double expected_frame_rate = 0;
    std::int64_t max_key_frame_interval = 0;
    double max_key_frame_interval_duration = 0;
    std::int64_t average_bit_rate = 0;
    bool prioritize_speed = false;
    std::int64_t max_frame_delay_count = -1;
    std::int64_t look_ahead = -1;
  } settings_;

  //! Serialises the encoder: preparation, encodes and closing. Recursive so that the output
  //! callback may invalidate the session.
  mutable std::recursive_mutex encode_mutex_;
  std::unique_ptr<Encoder> encoder_;
  std::shared_ptr<const FormatDescription> format_;

  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  std::atomic<bool> invalid_{false};
  std::atomic<bool> prepared_{false};
};

}  // namespace kelmora::platform::media
