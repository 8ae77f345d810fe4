#pragma once
// The H.264 encoder of one picture source (a simulator session or a raw-frame encoder).
//
// Pictures are offered from any thread and the newest wins: at most one waits. A drain on the
// encoder's serial queue "com.kelmora.h264-encoder" submits the waiting picture when pacing and
// the in-flight limit allow, after scaling it to the longest edge in force, to a compression
// session sized to the scaled picture. Every encoded frame reaches the output handler on that
// queue, in output order. The encoder chooses between its two active modes through the
// process-wide auto hardware slot, measures encode latency against its budget and reports
// everything in `stats_representation`.
//
// Settings come from the settings store (KELMORA_VIDEO_CODEC, KELMORA_REALTIME_*,
// KELMORA_LOCAL_STREAM_FPS), read at creation, at reconfiguration and, for the longest edge, at
// every frame.
//
// Presentation times count in µs from the first frame of each compression session; a session
// is made ready before its time origin is taken, so times never go backwards within a session.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "native/encoder/encoded_frame.hpp"
#include "native/encoder/encoder_load.hpp"
#include "native/encoder/encoder_settings.hpp"
#include "native/encoder/submission_pacing.hpp"
#include "platform/media/compression_session.hpp"
#include "platform/media/media_clock.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/media/pixel_scaler.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::native::encoder {

class H264Encoder : public std::enable_shared_from_this<H264Encoder> {
  struct PrivateTag {};

 public:
  //! Called on the encoder queue; must not call `stats_representation` of the same encoder.
  using OutputHandler = std::function<void(const EncodedFrame&)>;

  struct Options {
    //! Mode word and realtime flag; none reads KELMORA_VIDEO_CODEC / KELMORA_REALTIME_STREAM
    //! (and then re-reads them at every reconfiguration).
    std::optional<std::string> mode_word;
    std::optional<bool> realtime_stream;
    //! The media clock; none is the system clock.
    std::shared_ptr<platform::media::MediaClock> clock;
  };

  static std::shared_ptr<H264Encoder> create(OutputHandler output, Options options = {});
  H264Encoder(PrivateTag, OutputHandler output, Options options);
  //! Invalidates (see `invalidate`).
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  //! Offers a picture (any thread); a null one is ignored, as is any while in the background.
  void encode_pixel_buffer(std::shared_ptr<platform::media::PixelBuffer> picture);
  //! The next submitted frame is a key frame (asynchronous).
  void request_key_frame();
  //! Re-reads the settings and rebuilds at the next frame (asynchronous).
  void reconfigure_for_stream_quality_change();
  //! Foreground or background of the viewing client (asynchronous).
  void set_client_foreground(bool foreground);
  //! The 49-key statistics object; waits for the encoder queue (never call it from there).
  nlohmann::ordered_json stats_representation();
  //! Drains once, releases the hardware slot, tears the compression session down and drops a
  //! waiting picture; synchronous (inline when already on the encoder queue). Later input is
  //! still taken: the owner stops offering.
  void invalidate();

 private:
  using PixelBufferPtr = std::shared_ptr<platform::media::PixelBuffer>;
  using SampleBufferPtr = std::shared_ptr<const platform::media::SampleBuffer>;

  // All below run on the encoder queue.
  void drain();
  void drain_one();
  void post_drain();
  //! A drain after `delay_us`; an offer from `release_us` on drains at once instead.
  void schedule_delayed_drain(std::uint64_t delay_us, std::uint64_t release_us);
  //! Under `pending_mutex_`: the waiting timer drains nothing when it fires.
  void cancel_timed_drain();
  bool waiting_picture_is_last_submitted();
  //! `offered_us`: when the picture was offered; `held`: whether pacing made it wait.
  void submit(const PixelBufferPtr& frame, std::uint64_t offered_us, bool held);
  PixelBufferPtr scaled_frame(const PixelBufferPtr& frame, FrameSize target);
  //! A buffer of `size` and `format` from the scaled-frame pool (made anew when either changed);
  //! none, with the status in last_scale_status_, when the pool or the buffer cannot be made.
  PixelBufferPtr pooled_buffer(FrameSize size, platform::media::FourCC format);
  bool make_session_ready(FrameSize size);
  void tear_down_session();
  void choose_active_mode();
  void switch_active_mode(EncoderMode mode);
  bool take_slot();
  void release_slot();
  void read_mode_settings();
  void recompute_intervals();
  void on_session_output(std::uint64_t generation, std::uint64_t submitted_us, platform::media::MediaStatus status,
                         SampleBufferPtr sample);
  void complete_encoded(std::uint64_t generation, const SampleBufferPtr& sample, std::uint64_t submitted_us,
                        bool should_drain);
  void complete_failed(std::uint64_t generation, bool should_drain);
  void complete_outputs(bool should_drain);
  void handle_encoded(const SampleBufferPtr& sample, std::uint64_t submitted_us);
  std::uint64_t budget_us() const;
  void invalidate_on_queue();

  const OutputHandler output_;
  const Options options_;
  const std::shared_ptr<platform::media::MediaClock> clock_;
  std::shared_ptr<platform::dispatch::SerialQueue> queue_;

  // Compression output in the order the session produced it, under `outputs_mutex_`; handled
  // only from `complete_outputs` on the queue, so an output answered inline never overtakes
  // one still waiting to be posted.
  struct SessionOutput {
    std::uint64_t generation = 0;
    std::uint64_t submitted_us = 0;
    bool ok = false;
    SampleBufferPtr sample;
  };
  std::mutex outputs_mutex_;
  std::deque<SessionOutput> outputs_;

  // Pending group, under `pending_mutex_`.
  std::mutex pending_mutex_;
  PixelBufferPtr pending_;
  //! When `pending_` was offered, and whether pacing has made it wait.
  std::uint64_t pending_offered_us_ = 0;
  bool pending_held_ = false;
  //! The median of the last three times between new pictures, up to `pending_` (0: fewer than
  //! three); a picture offered again keeps the figure of its first offer.
  std::uint64_t pending_gap_us_ = 0;
  std::array<std::uint64_t, 3> gaps_us_{};
  std::weak_ptr<platform::media::PixelBuffer> last_offered_;
  std::uint64_t last_new_offer_us_ = 0;
  bool drain_scheduled_ = false;
  bool accepting_input_ = true;
  std::uint64_t input_frames_ = 0;
  std::uint64_t pending_replacements_ = 0;
  //! While a timed drain waits: the time from which an offered picture drains at once (0: none
  //! waits), and the token that the waiting timer carries.
  std::uint64_t timed_release_us_ = 0;
  std::uint64_t timed_drain_token_ = 0;

  // Encoder queue state.
  std::shared_ptr<platform::media::CompressionSession> session_;
  //! Rises at every teardown, so output of a torn-down session is ignored.
  std::uint64_t session_generation_ = 0;
  bool draining_ = false;
  bool needs_key_frame_ = true;
  std::uint64_t in_flight_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::uint64_t timestamp_origin_us_ = 0;
  std::unique_ptr<platform::media::PixelTransferSession> transfer_session_;
  std::shared_ptr<platform::media::PixelBufferPool> scaled_pool_;
  EncoderMode encoder_mode_ = EncoderMode::automatic;
  EncoderMode active_mode_ = EncoderMode::automatic;
  bool holds_slot_ = false;
  bool client_foreground_ = true;
  bool realtime_ = false;
  bool hardware_accelerated_ = false;
  std::uint64_t submitted_frames_ = 0;
  std::uint64_t encode_failures_ = 0;
  std::uint64_t output_frames_ = 0;
  std::uint64_t key_frame_outputs_ = 0;
  std::uint64_t max_in_flight_ = 0;
  EncoderLoad load_;
  std::uint64_t software_interval_us_ = 0;
  SubmissionPacing pacing_;
  //! The source picture submitted last: a refresh offers the same one again.
  std::weak_ptr<platform::media::PixelBuffer> last_submitted_;
  std::optional<std::string> selected_encoder_id_;
  std::int64_t last_session_status_ = 0;
  std::int64_t last_prepare_status_ = 0;
  std::int64_t last_scale_status_ = 0;
  std::int64_t last_encode_status_ = 0;
};

}  // namespace kelmora::native::encoder
