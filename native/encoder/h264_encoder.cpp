#include "native/encoder/h264_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "native/encoder/decoder_configuration.hpp"
#include "native/encoder/hardware_slot.hpp"
#include "env/settings.hpp"
#include "platform/dispatch/serial_queue.hpp"

namespace kelmora::native::encoder {

namespace media = platform::media;

namespace {

constexpr std::string_view kHardwareEncoderId = "com.apple.videotoolbox.videoencoder.ave.avc";
constexpr std::uint64_t kMinimumTimedDrainUs = 1000;

const char* mode_label(EncoderMode mode) { return mode == EncoderMode::hardware ? "hardware" : "auto"; }

}  // namespace

std::shared_ptr<H264Encoder> H264Encoder::create(OutputHandler output, Options options) {
  return std::make_shared<H264Encoder>(PrivateTag{}, std::move(output), std::move(options));
}

H264Encoder::H264Encoder(PrivateTag, OutputHandler output, Options options)
    : output_(std::move(output)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : media::system_media_clock()),
      queue_(platform::dispatch::SerialQueue::create("com.kelmora.h264-encoder")) {
  read_mode_settings();
  active_mode_ = encoder_mode_;
  recompute_intervals();
}

H264Encoder::~H264Encoder() { invalidate_on_queue(); }

void H264Encoder::read_mode_settings() {
  const auto settings = env::snapshot();
  encoder_mode_ =
      options_.mode_word ? encoder_mode_from_word(*options_.mode_word) : configured_mode_from_settings(*settings);
  realtime_ = options_.realtime_stream ? *options_.realtime_stream : realtime_stream_from_settings(*settings);
}

void H264Encoder::recompute_intervals() {
  const auto settings = env::snapshot();
  software_interval_us_ = software_frame_interval_us(realtime_, *settings);
  pacing_.interval_us = hardware_frame_interval_us(realtime_, *settings);
}

std::uint64_t H264Encoder::budget_us() const { return latency_budget_us(realtime_, pacing_.interval_us); }

// ---- Input ---------------------------------------------------------------------------------

void H264Encoder::encode_pixel_buffer(PixelBufferPtr picture) {
  if (!picture) return;
  PixelBufferPtr replaced;
  {
    std::lock_guard lock(pending_mutex_);
    if (!accepting_input_) return;
    ++input_frames_;
    bool again = false;
    if (pending_) {
      ++pending_replacements_;
      // The waiting picture offered again (a refresh while it waits for its slot): it keeps its
      // offer time and its wait, so the refresh does not move the pacing of that frame.
      again = pending_ == picture;
      if (!again) replaced = std::move(pending_);
    }
    if (again) {
      // A drain on its way takes it; else it gets one (a picture held by the in-flight limit
      // when the session was rebuilt gets none from the outputs, which are then left unused).
      if (drain_scheduled_) return;
    } else {
      const std::uint64_t now = clock_->now_us();
      if (last_offered_.lock() != picture) {
        const std::uint64_t gap = last_new_offer_us_ != 0 && now > last_new_offer_us_ ? now - last_new_offer_us_ : 0;
        gaps_us_ = {gaps_us_[1], gaps_us_[2], gap};
        auto sorted = gaps_us_;
        std::sort(sorted.begin(), sorted.end());
        pending_gap_us_ = sorted[0] != 0 ? sorted[1] : 0;
        last_new_offer_us_ = now;
        last_offered_ = picture;
      }
      pending_ = std::move(picture);
      pending_offered_us_ = now;
      pending_held_ = false;
      if (drain_scheduled_) {
        // A timed drain waits: the new picture is judged afresh (it may go now, or wait for a
        // time of its own).
        if (timed_release_us_ == 0) return;
        cancel_timed_drain();
      }
    }
    drain_scheduled_ = true;
  }
  post_drain();
}

void H264Encoder::request_key_frame() {
  {
    // Seen by any drain from now on, also one that is already running on the queue: no frame
    // submitted after this call returns goes without the key frame.
    std::lock_guard lock(pending_mutex_);
    key_frame_requested_ = true;
  }
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // A key frame skips pacing: a frame that waits on a timer for its slot goes now.
    bool waiting = false;
    {
      std::lock_guard lock(self->pending_mutex_);
      if (!std::exchange(self->key_frame_requested_, false)) return;  // a drain has taken it
      self->needs_key_frame_ = true;
      waiting = self->timed_release_us_ != 0 && self->pending_ != nullptr;
      if (waiting) self->cancel_timed_drain();
    }
    if (waiting) self->drain();
  });
}

void H264Encoder::reconfigure_for_stream_quality_change() {
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->release_slot();
    self->tear_down_session();
    self->read_mode_settings();
    self->active_mode_ = self->encoder_mode_;
    self->needs_key_frame_ = true;
    self->recompute_intervals();
    self->pacing_.paced_frames = 0;
    self->pacing_.next_due_us = 0;
    self->choose_active_mode();
  });
}

void H264Encoder::set_client_foreground(bool foreground) {
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  // Input offered after this call is judged by it, not by a switch the queue has yet to run,
  // and the switch is queued before the drain of such input.
  std::lock_guard switching(pending_mutex_);
  accepting_input_ = foreground;
  queue_->async([weak, foreground] {
    auto self = weak.lock();
    if (!self || self->client_foreground_ == foreground) return;
    self->client_foreground_ = foreground;
    PixelBufferPtr released;
    bool drain = false;
    {
      std::lock_guard lock(self->pending_mutex_);
      if (!foreground) {
        // A picture offered after a later switch back to the foreground stays for it.
        if (!self->accepting_input_) {
          released = std::move(self->pending_);
        } else if (!self->pending_ && self->in_flight_ > 0) {
          // The teardown below drops the output of the picture on its way: the queued switch
          // back encodes it again.
          self->pending_ = self->last_submitted_.lock();
          self->pending_offered_us_ = self->clock_->now_us();
          self->pending_held_ = false;
        }
        self->drain_scheduled_ = false;
        self->cancel_timed_drain();
      } else if (self->pending_ && !self->drain_scheduled_) {
        drain = self->drain_scheduled_ = true;
      }
    }
    if (foreground) {
      self->choose_active_mode();
    } else {
      self->release_slot();
      self->tear_down_session();
    }
    self->needs_key_frame_ = true;
    if (drain) self->post_drain();
  });
}

// ---- Drain and pacing ----------------------------------------------------------------------

// One frame per turn: while frames arrive faster than they encode, the work queued behind a
// drain (statistics, key-frame requests, foreground changes, teardown) still runs between
// frames instead of waiting for the source to pause.
void H264Encoder::drain() {
  const bool was_draining = draining_;
  draining_ = true;
  drain_one();
  draining_ = was_draining;
}

void H264Encoder::drain_one() {
  if (!client_foreground_) {
    PixelBufferPtr released;
    std::lock_guard lock(pending_mutex_);
    // A switch back to the foreground that is still queued drains the picture itself.
    if (!accepting_input_) released = std::move(pending_);
    drain_scheduled_ = false;
    cancel_timed_drain();
    return;
  }
  if (in_flight_ >= in_flight_limit(realtime_)) {
    std::lock_guard lock(pending_mutex_);
    drain_scheduled_ = false;
    cancel_timed_drain();
    return;
  }
  {
    std::lock_guard lock(pending_mutex_);
    if (std::exchange(key_frame_requested_, false)) needs_key_frame_ = true;
    if (!pending_) {
      drain_scheduled_ = false;
      cancel_timed_drain();
      return;
    }
  }
  // The picture submitted last, offered again (a refresh), waits for the end of the slot so that
  // a new frame takes it; any offer meanwhile drains at once. So does a refresh for a key frame
  // while the source's next frame is due before that end: that frame is the key frame, and no
  // extra frame holds the ones after it back.
  const std::uint64_t now = clock_->now_us();
  bool repeat = waiting_picture_is_last_submitted();
  if (repeat && needs_key_frame_) {
    std::lock_guard lock(pending_mutex_);
    const std::uint64_t next_frame_us =
        last_new_offer_us_ + (pending_gap_us_ != 0 ? pending_gap_us_ : pacing_.interval_us);
    repeat = last_new_offer_us_ != 0 && now < next_frame_us &&
             next_frame_us <= pacing_.next_due_us + pacing_.tolerance_us();
  }
  // A source whose frames come sooner than the pacing takes them: when its next frame is due.
  std::optional<SubmissionPacing::FasterSource> faster;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_gap_us_ != 0 && pending_gap_us_ < pacing_.interval_us - pacing_.tolerance_us())
      faster = SubmissionPacing::FasterSource{pending_offered_us_, pending_offered_us_ + pending_gap_us_};
  }
  if (const std::uint64_t delay =
          repeat ? pacing_.repeat_delay_us(now) : pacing_.delay_us(now, needs_key_frame_, faster);
      delay > 0) {
    if (repeat) ++pacing_.paced_frames;
    {
      // Held, a refresh as well: it counts from when it goes.
      std::lock_guard lock(pending_mutex_);
      pending_held_ = true;
    }
    schedule_delayed_drain(delay, repeat ? 1 : pacing_.release_us());
    return;
  }
  PixelBufferPtr frame;
  std::uint64_t offered_us = 0;
  bool held = false;
  {
    std::lock_guard lock(pending_mutex_);
    frame = std::move(pending_);
    offered_us = pending_offered_us_;
    held = pending_held_;
  }
  if (frame) submit(frame, offered_us, held);
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) {
      drain_scheduled_ = false;
      cancel_timed_drain();
      return;
    }
    drain_scheduled_ = true;
  }
  post_drain();
}

void H264Encoder::post_drain() {
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void H264Encoder::schedule_delayed_drain(std::uint64_t delay_us, std::uint64_t release_us) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(pending_mutex_);
    token = ++timed_drain_token_;
    timed_release_us_ = std::max<std::uint64_t>(release_us, 1);
  }
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  clock_->after(queue_, std::max(delay_us, kMinimumTimedDrainUs), [weak, token] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->pending_mutex_);
      if (token != self->timed_drain_token_) return;  // an offer drained at once instead
      self->timed_release_us_ = 0;
    }
    self->drain();
  });
}

bool H264Encoder::waiting_picture_is_last_submitted() {
  std::lock_guard lock(pending_mutex_);
  const auto last = last_submitted_.lock();
  return last && last == pending_;
}

void H264Encoder::cancel_timed_drain() {
  ++timed_drain_token_;
  timed_release_us_ = 0;
}

// ---- Submission ----------------------------------------------------------------------------

void H264Encoder::submit(const PixelBufferPtr& frame, std::uint64_t offered_us, bool held) {
  if (frame->width() <= 0 || frame->height() <= 0) return;
  if (!client_foreground_) return;
  const std::uint64_t now = clock_->now_us();
  choose_active_mode();

  const FrameSize target = target_size(frame->width(), frame->height(), max_edge(realtime_));
  PixelBufferPtr scaled = scaled_frame(frame, target);
  if (!scaled) return;

  // The session is made ready first: a rebuilt session clears the origin, and this frame then
  // starts the new session's time line instead of being stamped from the old one.
  if (!make_session_ready(target)) {
    if (active_mode_ == EncoderMode::automatic) ++encode_failures_;
    return;
  }
  if (timestamp_origin_us_ == 0) timestamp_origin_us_ = now;
  const std::uint64_t relative = now - timestamp_origin_us_;
  {
    std::lock_guard lock(pending_mutex_);
    if (std::exchange(key_frame_requested_, false)) needs_key_frame_ = true;
  }
  const bool key = needs_key_frame_;
  if (key) needs_key_frame_ = false;
  // A key frame skips pacing; one that goes before its release is a frame beyond the rate and
  // leaves the step where the source's frames put it.
  const bool beyond_rate = key && now < pacing_.release_us();

  const media::MediaStatus status =
      session_->encode_frame(std::move(scaled), media::MediaTime{static_cast<std::int64_t>(relative), 1'000'000}, key, now);
  last_encode_status_ = status;
  if (status != media::kMediaSuccess) {
    needs_key_frame_ = true;
    ++encode_failures_;
    return;
  }
  ++in_flight_;
  ++submitted_frames_;
  // The step follows the frames: a picture that pacing did not hold counts from when it was
  // offered, so a late drain (a busy queue) does not shift the frames after it.
  pacing_.record_submission(now, held ? now : std::min(offered_us, now), beyond_rate);
  last_submitted_ = frame;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  if (!realtime_) (void)session_->complete_frames();
}

H264Encoder::PixelBufferPtr H264Encoder::scaled_frame(const PixelBufferPtr& frame, FrameSize target) {
  if (frame->width() == target.width && frame->height() == target.height) return frame;
  const media::FourCC format = frame->pixel_format();

  if (realtime_) {
    if (media::is_32bit_format(format)) {
      PixelBufferPtr destination = pooled_buffer(target, format);
      if (!destination) return nullptr;
      media::MediaStatus status = frame->lock_base_address(true);
      if (status == media::kMediaSuccess) {
        status = destination->lock_base_address(false);
        if (status == media::kMediaSuccess) {
          status = media::scale_argb8888(*frame, *destination);
          (void)destination->unlock_base_address(false);
        }
        (void)frame->unlock_base_address(true);
      }
      last_scale_status_ = status;
      if (status == media::kMediaSuccess) return destination;
    } else {
      last_scale_status_ = -1;
    }
  }

  if (!transfer_session_) {
    auto created = media::PixelTransferSession::create();
    if (!created.ok()) return nullptr;
    transfer_session_ = std::move(*created);
  }
  PixelBufferPtr destination = pooled_buffer(target, format);
  if (!destination) return nullptr;
  const media::MediaStatus status = transfer_session_->transfer_image(*frame, *destination);
  last_scale_status_ = status;
  if (status != media::kMediaSuccess) return nullptr;
  return destination;
}

H264Encoder::PixelBufferPtr H264Encoder::pooled_buffer(FrameSize size, media::FourCC format) {
  if (!scaled_pool_ || !scaled_pool_->matches(size.width, size.height, format)) {
    scaled_pool_.reset();
    auto pool = media::PixelBufferPool::create(size.width, size.height, format);
    if (!pool.ok()) {
      last_scale_status_ = pool.error();
      return nullptr;
    }
    scaled_pool_ = std::move(*pool);
  }
  auto made = scaled_pool_->create_buffer();
  if (!made.ok()) {
    last_scale_status_ = made.error();
    return nullptr;
  }
  return std::move(*made);
}

bool H264Encoder::make_session_ready(FrameSize size) {
  if (session_ && width_ == size.width && height_ == size.height) return true;
  tear_down_session();

  media::EncoderSpecification spec;
  if (active_mode_ == EncoderMode::hardware) {
    spec.encoder_id = std::string(kHardwareEncoderId);
    spec.require_hardware_accelerated = true;
  } else if (realtime_) {
    spec.enable_hardware_accelerated = true;
  }
  const std::uint64_t generation = session_generation_;
  std::weak_ptr<H264Encoder> weak = weak_from_this();
  auto created = media::CompressionSession::create(
      size.width, size.height, media::kCodecH264, spec,
      [weak, generation](std::uint64_t submitted_us, media::MediaStatus status, SampleBufferPtr sample) {
        if (auto self = weak.lock()) self->on_session_output(generation, submitted_us, status, std::move(sample));
      },
      clock_);
  last_session_status_ = created.ok() ? media::kMediaSuccess : created.error();
  if (!created.ok() || !*created) return false;
  session_ = std::move(*created);
  width_ = size.width;
  height_ = size.height;
  timestamp_origin_us_ = 0;
  needs_key_frame_ = true;

  // One snapshot for the session's settings: a change published meanwhile is seen whole or not at all.
  const auto settings = env::snapshot();
  const std::int64_t bit_rate = average_bit_rate(size.width, size.height, bits_per_pixel(realtime_, *settings),
                                                 bit_rate_floor(realtime_, *settings));
  const auto fps = static_cast<std::int64_t>(expected_fps(realtime_, *settings));
  using P = media::CompressionProperty;
  auto& s = *session_;
  // Property failures are not checked: each is a preference the session may not honour.
  (void)s.set_property(P::real_time, true);
  (void)s.set_property(P::maximize_power_efficiency, false);
  // The preset dictionaries are never offered here, so the preset step sets nothing.
  (void)s.set_property(P::allow_temporal_compression, true);
  (void)s.set_property(P::allow_frame_reordering, false);
  (void)s.set_property(P::allow_open_gop, false);
  (void)s.set_property(P::profile_level, std::string(media::kProfileLevelH264ConstrainedBaselineAutoLevel));
  (void)s.set_property(P::h264_entropy_mode, std::string(media::kH264EntropyModeCAVLC));
  (void)s.set_property(P::expected_frame_rate, fps);
  (void)s.set_property(P::max_key_frame_interval, fps * 60);
  (void)s.set_property(P::max_key_frame_interval_duration, 60.0);
  (void)s.set_property(P::average_bit_rate, bit_rate);
  (void)s.set_property(P::prioritize_encoding_speed_over_quality, realtime_);
  (void)s.set_property(P::maximum_real_time_frame_rate, fps);
  (void)s.set_property(P::max_frame_delay_count, std::int64_t{0});
  (void)s.set_property(P::suggested_look_ahead_frame_count, std::int64_t{0});

  const media::MediaStatus prepared = s.prepare_to_encode_frames();
  last_prepare_status_ = prepared;
  if (prepared != media::kMediaSuccess) {
    tear_down_session();
    return false;
  }
  auto hardware = s.copy_property(P::using_hardware_accelerated_video_encoder);
  hardware_accelerated_ = hardware && std::holds_alternative<bool>(*hardware) && std::get<bool>(*hardware);
  auto id = s.copy_property(P::encoder_id);
  selected_encoder_id_ = id && std::holds_alternative<std::string>(*id) ? std::optional(std::get<std::string>(*id))
                                                                         : std::nullopt;
  return true;
}

void H264Encoder::tear_down_session() {
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  ++session_generation_;
  load_.reset_figures();
  hardware_accelerated_ = false;
  in_flight_ = 0;
  width_ = 0;
  height_ = 0;
  timestamp_origin_us_ = 0;
  pacing_.next_due_us = 0;
  selected_encoder_id_.reset();
  scaled_pool_.reset();
  transfer_session_.reset();
}

// ---- Modes and the hardware slot -----------------------------------------------------------

void H264Encoder::choose_active_mode() {
  if (encoder_mode_ == EncoderMode::hardware) {
    switch_active_mode(EncoderMode::hardware);
    return;
  }
  switch_active_mode(take_slot() ? EncoderMode::automatic : EncoderMode::hardware);
}

void H264Encoder::switch_active_mode(EncoderMode mode) {
  if (mode == active_mode_) return;
  if (mode == EncoderMode::hardware) release_slot();
  active_mode_ = mode;
  recompute_intervals();
  pacing_.paced_frames = 0;
  tear_down_session();
  needs_key_frame_ = true;
}

bool H264Encoder::take_slot() {
  if (encoder_mode_ != EncoderMode::automatic || !client_foreground_) {
    release_slot();
    return false;
  }
  if (holds_slot_) return true;
  holds_slot_ = AutoHardwareSlot::try_acquire();
  return holds_slot_;
}

void H264Encoder::release_slot() {
  if (!holds_slot_) return;
  AutoHardwareSlot::release();
  holds_slot_ = false;
}

// ---- Output --------------------------------------------------------------------------------

void H264Encoder::on_session_output(std::uint64_t generation, std::uint64_t submitted_us, media::MediaStatus status,
                                    SampleBufferPtr sample) {
  const bool ok = status == media::kMediaSuccess && sample;
  {
    std::lock_guard lock(outputs_mutex_);
    outputs_.push_back(SessionOutput{generation, submitted_us, ok, ok ? std::move(sample) : nullptr});
  }
  auto self = shared_from_this();
  if (queue_->is_current()) {
    complete_outputs(!draining_);
    return;
  }
  queue_->async([self] { self->complete_outputs(true); });
}

void H264Encoder::complete_outputs(bool should_drain) {
  for (;;) {
    SessionOutput next;
    {
      std::lock_guard lock(outputs_mutex_);
      if (outputs_.empty()) return;
      next = std::move(outputs_.front());
      outputs_.pop_front();
    }
    if (next.ok) complete_encoded(next.generation, next.sample, next.submitted_us, should_drain);
    else complete_failed(next.generation, should_drain);
  }
}

void H264Encoder::complete_encoded(std::uint64_t generation, const SampleBufferPtr& sample, std::uint64_t submitted_us,
                                   bool should_drain) {
  // Output of a torn-down session: its in-flight count was already cleared with it.
  if (generation != session_generation_) return;
  handle_encoded(sample, submitted_us);
  if (in_flight_ > 0) --in_flight_;
  if (should_drain) drain();
}

void H264Encoder::complete_failed(std::uint64_t generation, bool should_drain) {
  if (generation != session_generation_) return;
  ++encode_failures_;
  if (in_flight_ > 0) --in_flight_;
  if (should_drain) drain();
}

void H264Encoder::handle_encoded(const SampleBufferPtr& sample, std::uint64_t submitted_us) {
  if (!sample || !sample->data_is_ready()) return;
  const auto& block = sample->data_buffer();
  if (!block || block->size() == 0) return;

  bool key = true;
  if (const auto& attachments = sample->attachments(); attachments && !attachments->empty())
    key = !attachments->front().not_sync;
  ++output_frames_;
  if (key) ++key_frame_outputs_;
  if (submitted_us != 0) load_.measure(submitted_us, clock_->now_us(), budget_us());

  EncodedFrame frame;
  frame.sample = block;
  frame.key_frame = key;
  const auto& format = sample->format_description();
  if (key && format && format->media_subtype() == media::kCodecH264) {
    if (const auto& atom = format->avcc_atom(); atom && !atom->empty()) {
      frame.decoder_config = *atom;
      frame.codec = codec_string_from_avcc(*atom);
    } else {
      auto sps = format->h264_parameter_set(0);
      auto pps = format->h264_parameter_set(1);
      if (sps.ok() && pps.ok() && !sps->bytes.empty() && !pps->bytes.empty()) {
        frame.codec = codec_string_from_sps(sps->bytes);
        frame.decoder_config = avc_decoder_configuration_record(sps->bytes, pps->bytes, sps->nal_unit_header_length);
      }
    }
  }
  const media::MediaTime pts = sample->presentation_time();
  frame.pts_us = pts.is_valid() ? static_cast<std::uint64_t>(std::llround(pts.seconds() * 1'000'000.0)) : 0;
  frame.width = width_;
  frame.height = height_;
  if (output_) output_(frame);
}

// ---- Statistics and teardown ---------------------------------------------------------------

nlohmann::ordered_json H264Encoder::stats_representation() {
  std::uint64_t inputs, replacements;
  bool pending, scheduled;
  {
    std::lock_guard lock(pending_mutex_);
    inputs = input_frames_;
    replacements = pending_replacements_;
    pending = pending_ != nullptr;
    scheduled = drain_scheduled_;
  }
  return queue_->sync([&] {
    const std::uint64_t budget = budget_us();
    const double divisor = budget > 0 ? static_cast<double>(budget) : 1.0;
    const double latest_load = static_cast<double>(load_.latest_latency_us) * 100.0 / divisor;
    const double average_load = load_.average_latency_us * 100.0 / divisor;
    const OverloadVerdict verdict =
        overload_verdict(average_load, load_.consecutive_over_budget, load_.consecutive_strained);
    nlohmann::ordered_json stats;
    stats["inputFrames"] = inputs;
    stats["pendingReplacements"] = replacements;
    stats["submittedFrames"] = submitted_frames_;
    stats["encodeFailures"] = encode_failures_;
    stats["outputFrames"] = output_frames_;
    stats["keyFrameOutputs"] = key_frame_outputs_;
    stats["inFlightFrames"] = in_flight_;
    stats["pendingFrame"] = pending;
    stats["drainScheduled"] = scheduled;
    stats["maxInFlightFrames"] = max_in_flight_;
    stats["latestEncodeLatencyUs"] = load_.latest_latency_us;
    stats["averageEncodeLatencyUs"] = load_.average_latency_us;
    stats["peakEncodeLatencyUs"] = load_.peak_latency_us;
    stats["encoderBudgetUs"] = budget;
    stats["encoderLoadPercent"] = latest_load;
    stats["averageEncoderLoadPercent"] = average_load;
    stats["overloadState"] = verdict.state;
    stats["overloaded"] = verdict.overloaded;
    stats["overloadReason"] = verdict.reason;
    stats["overBudgetFrames"] = load_.over_budget_frames;
    stats["consecutiveOverBudgetFrames"] = load_.consecutive_over_budget;
    stats["consecutiveStrainedFrames"] = load_.consecutive_strained;
    stats["overloadEvents"] = load_.overload_events;
    stats["softwareFrameIntervalUs"] = software_interval_us_;
    stats["softwareTargetFps"] = 1'000'000.0 / static_cast<double>(std::max<std::uint64_t>(software_interval_us_, 1));
    stats["softwarePacedFrames"] = 0;
    stats["localStreamTargetFps"] = local_stream_fps();
    stats["hardwareFrameIntervalUs"] = pacing_.interval_us;
    stats["hardwareTargetFps"] = 1'000'000.0 / static_cast<double>(std::max<std::uint64_t>(pacing_.interval_us, 1));
    stats["hardwarePacedFrames"] = pacing_.paced_frames;
    stats["transportCodec"] = "h264";
    stats["codecString"] = nullptr;
    stats["encoderMode"] = mode_label(encoder_mode_);
    stats["activeEncoderMode"] = mode_label(active_mode_);
    stats["clientForeground"] = client_foreground_;
    stats["autoHardwareSlot"] = holds_slot_;
    stats["autoSoftwareFallbackActive"] = false;
    stats["autoSoftwareFallbackRemainingUs"] = 0;
    stats["autoSoftwareFallbacks"] = 0;
    stats["autoHardwareRetries"] = 0;
    stats["lowLatencyMode"] = false;
    stats["realtimeStreamMode"] = realtime_;
    stats["encoderId"] = active_mode_ == EncoderMode::hardware ? kHardwareEncoderId : std::string_view("automatic");
    if (selected_encoder_id_) stats["selectedEncoderId"] = *selected_encoder_id_;
    else stats["selectedEncoderId"] = nullptr;
    stats["hardwareAccelerated"] = hardware_accelerated_;
    stats["lastSessionStatus"] = last_session_status_;
    stats["lastPrepareStatus"] = last_prepare_status_;
    stats["lastScaleStatus"] = last_scale_status_;
    stats["lastEncodeStatus"] = last_encode_status_;
    return stats;
  });
}

void H264Encoder::invalidate() { invalidate_on_queue(); }

void H264Encoder::invalidate_on_queue() {
  queue_->sync([this] {
    drain();
    release_slot();
    tear_down_session();
  });
  PixelBufferPtr released;
  std::lock_guard lock(pending_mutex_);
  released = std::move(pending_);
  drain_scheduled_ = false;
  cancel_timed_drain();
}

}  // namespace kelmora::native::encoder
