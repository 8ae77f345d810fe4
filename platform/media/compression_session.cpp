/*
 * Turns submitted 32-bit pictures into H.264 samples with x264 and hands each result, or a failure
 * status, to the session's output callback. Properties gather in settings_, and prepare_locked
 * reads them when it opens the encoder, on request or at the first frame. encode_frame puts a job
 * in jobs_ and schedules run_jobs on the session's serial queue, while complete_frames runs the
 * same drain on the calling thread. encode_mutex_ covers the settings, the encoder and the
 * encoding; jobs_mutex_ covers the job list, so frames can be queued during an encode. invalidate
 * drops waiting jobs and closes the encoder.
 */
#include "platform/media/compression_session.hpp"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <libyuv/convert.h>

#include "platform/dispatch/serial_queue.hpp"
#include "platform/media/compression_faults.hpp"

namespace kelmora::platform::media {
namespace {

// Bytes of the length prefix x264 puts before a NAL unit when b_annexb is 0. The format
// description passes the same size on to readers of the samples, so the two must agree.
constexpr int kNalLengthSize = 4;

template <class T>
const T* get_if(const PropertyValue& value) {
  return std::get_if<T>(&value);
}

// Integers widen to double; a bool or a string gives nullopt, which set_property turns into an
// invalid argument.
std::optional<double> number_of(const PropertyValue& value) {
  if (auto* i = get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (auto* d = get_if<double>(value)) return *d;
  return std::nullopt;
}

// Doubles are rounded to the nearest integer, so 59.6 becomes 60; infinity and NaN give nullopt.
std::optional<std::int64_t> integer_of(const PropertyValue& value) {
  if (auto* i = get_if<std::int64_t>(value)) return *i;
  if (auto* d = get_if<double>(value); d && std::isfinite(*d)) return std::llround(*d);
  return std::nullopt;
}

// A null result marks a profile the encoder can't produce; set_property relies on it to refuse the
// value before it is stored.
const char* x264_profile_for(std::string_view profile_level) {
  if (profile_level == kProfileLevelH264ConstrainedBaselineAutoLevel || profile_level == kProfileLevelH264BaselineAutoLevel)
    return "baseline";
  if (profile_level == kProfileLevelH264MainAutoLevel) return "main";
  if (profile_level == kProfileLevelH264HighAutoLevel) return "high";
  return nullptr;
}

// Converts one 32-bit picture to I420 (libyuv names formats by their little-endian word).
int to_i420(const PixelBuffer& image, x264_image_t& out) {
  using Convert = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
  Convert convert = nullptr;
  // A little-endian ARGB word lies in memory as B, G, R, A, so the BGRA format pairs with
  // ARGBToI420. Pairing equal names instead would swap the channels.
  switch (image.pixel_format()) {
    case kPixelFormatBGRA: convert = libyuv::ARGBToI420; break;
    case kPixelFormat32ARGB: convert = libyuv::BGRAToI420; break;
    case kPixelFormatABGR: convert = libyuv::RGBAToI420; break;
    case kPixelFormatRGBA: convert = libyuv::ABGRToI420; break;
    default: return -1;
  }
  // Takes the picture's real size, not the even coded size; encode_one fills the padding
  // afterwards.
  return convert(image.base_address(), static_cast<int>(image.bytes_per_row()), out.plane[0], out.i_stride[0],
                 out.plane[1], out.i_stride[1], out.plane[2], out.i_stride[2], image.width(), image.height());
}

}  // namespace

// Owns the x264 handle and the reusable input picture. The destructor frees just what was
// obtained, so prepare_locked can return early from a half-built encoder.
struct CompressionSession::Encoder {
  x264_t* handle = nullptr;
  x264_picture_t picture{};
  bool picture_allocated = false;
  int coded_width = 0;
  int coded_height = 0;

  ~Encoder() {
    if (picture_allocated) x264_picture_clean(&picture);
    if (handle) x264_encoder_close(handle);
  }
};

// Checks the arguments but opens no encoder, which leaves room to set properties first. A null
// clock is replaced by the system media clock.
CompressionSession::Created CompressionSession::create(std::int32_t width, std::int32_t height, FourCC codec,
                                                       const EncoderSpecification& /*spec*/, OutputCallback output,
                                                       std::shared_ptr<MediaClock> clock) {
  if (MediaStatus fault = compression_faults().create_status; fault != kMediaSuccess) return fault;
  if (width < 1 || height < 1 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension)
    return kMediaInvalidSize;
  if (codec != kCodecH264) return kMediaUnsupported;
  if (!output) return kMediaInvalidArgument;
  // The session must be owned by a shared_ptr, because encode_frame depends on weak_from_this.
  auto session = std::make_shared<CompressionSession>(PrivateTag{}, width, height, std::move(output),
                                                      clock ? std::move(clock) : system_media_clock());
  return session;
}

CompressionSession::CompressionSession(PrivateTag, std::int32_t width, std::int32_t height, OutputCallback output,
                                       std::shared_ptr<MediaClock> clock)
    : width_(width),
      height_(height),
      output_(std::move(output)),
      clock_(std::move(clock)),
      queue_(dispatch::SerialQueue::create("com.kelmora.media.compression-session")) {}

CompressionSession::~CompressionSession() { invalidate(); }

// Values take effect when prepare_locked opens the encoder; a later change is stored and shows in
// copy_property but doesn't reach the open encoder. Since run_jobs holds encode_mutex_ while it
// drains, a call may wait for queued frames.
MediaStatus CompressionSession::set_property(CompressionProperty key, const PropertyValue& value) {
  std::lock_guard lock(encode_mutex_);
  if (invalid_) return kMediaSessionInvalid;
  auto flag = get_if<bool>(value);
  switch (key) {
    case CompressionProperty::real_time:
      if (!flag) return kMediaInvalidArgument;
      settings_.real_time = *flag;
      return kMediaSuccess;
    case CompressionProperty::maximize_power_efficiency:
    case CompressionProperty::allow_temporal_compression:
      return flag ? kMediaSuccess : kMediaInvalidArgument;
    case CompressionProperty::allow_frame_reordering:
      if (!flag) return kMediaInvalidArgument;
      settings_.allow_frame_reordering = *flag;
      return kMediaSuccess;
    case CompressionProperty::allow_open_gop:
      if (!flag) return kMediaInvalidArgument;
      settings_.allow_open_gop = *flag;
      return kMediaSuccess;
    case CompressionProperty::profile_level: {
      auto text = get_if<std::string>(value);
      if (!text || !x264_profile_for(*text)) return kMediaInvalidArgument;
      settings_.profile_level = *text;
      return kMediaSuccess;
    }
    case CompressionProperty::h264_entropy_mode: {
      auto text = get_if<std::string>(value);
      if (!text || (*text != kH264EntropyModeCAVLC && *text != kH264EntropyModeCABAC)) return kMediaInvalidArgument;
      settings_.entropy_mode = *text;
      return kMediaSuccess;
    }
    case CompressionProperty::expected_frame_rate:
    case CompressionProperty::maximum_real_time_frame_rate: {
      auto rate = number_of(value);
      // Written as !(rate > 0) so that NaN is refused too.
      if (!rate || !(*rate > 0) || *rate > 1000) return kMediaInvalidArgument;
      // Both keys feed one setting, and the expected rate wins: with 30 expected, a maximum of 60
      // changes nothing, while a maximum of 60 set first is replaced by a later expected 30.
      if (key == CompressionProperty::expected_frame_rate || settings_.expected_frame_rate == 0)
        settings_.expected_frame_rate = *rate;
      return kMediaSuccess;
    }
    case CompressionProperty::max_key_frame_interval: {
      auto frames = integer_of(value);
      if (!frames || *frames < 0) return kMediaInvalidArgument;
      settings_.max_key_frame_interval = *frames;
      return kMediaSuccess;
    }
    case CompressionProperty::max_key_frame_interval_duration: {
      auto seconds = number_of(value);
      if (!seconds || !(*seconds >= 0)) return kMediaInvalidArgument;
      settings_.max_key_frame_interval_duration = *seconds;
      return kMediaSuccess;
    }
    case CompressionProperty::average_bit_rate: {
      auto rate = integer_of(value);
      if (!rate || *rate <= 0) return kMediaInvalidArgument;
      settings_.average_bit_rate = *rate;
      return kMediaSuccess;
    }
    case CompressionProperty::prioritize_encoding_speed_over_quality:
      if (!flag) return kMediaInvalidArgument;
      settings_.prioritize_speed = *flag;
      return kMediaSuccess;
    case CompressionProperty::max_frame_delay_count: {
      auto frames = integer_of(value);
      if (!frames) return kMediaInvalidArgument;
      settings_.max_frame_delay_count = *frames;
      return kMediaSuccess;
    }
    case CompressionProperty::suggested_look_ahead_frame_count: {
      auto frames = integer_of(value);
      if (!frames || *frames < 0) return kMediaInvalidArgument;
      settings_.look_ahead = *frames;
      return kMediaSuccess;
    }
    case CompressionProperty::using_hardware_accelerated_video_encoder:
    case CompressionProperty::encoder_id:
    case CompressionProperty::supported_preset_dictionaries:
      return kMediaUnsupported;
  }
  return kMediaInvalidArgument;
}

// Answers from the stored settings, not from the encoder, and still works after invalidate.
std::optional<PropertyValue> CompressionSession::copy_property(CompressionProperty key) const {
  std::lock_guard lock(encode_mutex_);
  switch (key) {
    case CompressionProperty::using_hardware_accelerated_video_encoder: return PropertyValue(false);
    case CompressionProperty::encoder_id: return PropertyValue(std::string(kSoftwareEncoderId));
    case CompressionProperty::real_time: return PropertyValue(settings_.real_time);
    case CompressionProperty::average_bit_rate: return PropertyValue(settings_.average_bit_rate);
    case CompressionProperty::expected_frame_rate: return PropertyValue(settings_.expected_frame_rate);
    case CompressionProperty::max_key_frame_interval: return PropertyValue(settings_.max_key_frame_interval);
    case CompressionProperty::profile_level: return PropertyValue(settings_.profile_level);
    case CompressionProperty::h264_entropy_mode: return PropertyValue(settings_.entropy_mode);
    default: return std::nullopt;
  }
}

MediaStatus CompressionSession::prepare_to_encode_frames() {
  std::lock_guard lock(encode_mutex_);
  return prepare_locked();
}

// The caller must hold encode_mutex_. Repeated calls succeed without reopening the encoder. The
// members are assigned at the very end, so a failed attempt leaves the session unprepared and can
// be repeated.
MediaStatus CompressionSession::prepare_locked() {
  if (invalid_) return kMediaSessionInvalid;
  if (encoder_) return kMediaSuccess;
  if (MediaStatus fault = compression_faults().prepare_status; fault != kMediaSuccess) return fault;

  const Settings& s = settings_;
  const char* profile = x264_profile_for(s.profile_level);
  x264_param_t param;
  // No frame delay is the only mode the stand-in offers: zerolatency always.
  if (x264_param_default_preset(&param, s.prioritize_speed ? "ultrafast" : "superfast", "zerolatency") < 0)
    return kMediaEncoderFailed;
  auto encoder = std::make_unique<Encoder>();
  // 4:2:0 chroma covers 2x2 luma blocks, so odd sizes round up: 641x359 is coded as 642x360. The
  // format description keeps 641x359.
  encoder->coded_width = width_ + (width_ & 1);
  encoder->coded_height = height_ + (height_ & 1);
  param.i_log_level = X264_LOG_NONE;
  param.i_width = encoder->coded_width;
  param.i_height = encoder->coded_height;
  param.i_csp = X264_CSP_I420;
  const double fps = s.expected_frame_rate > 0 ? s.expected_frame_rate : 30.0;
  // Thousandths keep fractional rates: 29.97 becomes 29970/1000.
  param.i_fps_num = static_cast<uint32_t>(std::llround(fps * 1000));
  param.i_fps_den = 1000;
  param.i_timebase_num = 1;
  param.i_timebase_den = 1'000'000;
  // Rate control goes by the frame rate, not by the spacing of the timestamps.
  param.b_vfr_input = 0;
  std::int64_t keyint = s.max_key_frame_interval;
  // With both limits set, 240 frames and 2 s at 30 fps give floor(60) = 60, which replaces 240. A
  // count of 0 means no limit by frames.
  if (s.max_key_frame_interval_duration > 0) {
    auto by_duration = static_cast<std::int64_t>(std::floor(s.max_key_frame_interval_duration * fps));
    if (keyint == 0 || by_duration < keyint) keyint = by_duration;
  }
  param.i_keyint_max = keyint > 0 ? static_cast<int>(std::min<std::int64_t>(keyint, X264_KEYINT_MAX_INFINITE - 1))
                                  : X264_KEYINT_MAX_INFINITE;
  // B-frames and lookahead would make x264 hold pictures back, and encode_one treats an empty
  // answer as a failure. Macroblock tree works from lookahead data, so it is off as well.
  param.i_bframe = 0;
  param.b_open_gop = 0;
  param.b_cabac = s.entropy_mode == kH264EntropyModeCABAC ? 1 : 0;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.rc.b_mb_tree = 0;
  if (s.average_bit_rate > 0) {
    // x264 takes kilobits per second: 2,500,000 becomes 2500, and rates below 1000 are raised to
    // 1.
    const int kbps = static_cast<int>(std::max<std::int64_t>(1, s.average_bit_rate / 1000));
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = kbps;  // one second of the target rate
  }
  param.b_annexb = 0;
  // Parameter sets stay out of the frames; they are fetched once below and travel in format_.
  param.b_repeat_headers = 0;
  param.b_aud = 0;
  // Applied last because it trims the settings above to the profile: baseline turns CABAC off even
  // if it was requested.
  if (x264_param_apply_profile(&param, profile) < 0) return kMediaEncoderFailed;

  encoder->handle = x264_encoder_open(&param);
  if (!encoder->handle) return kMediaEncoderFailed;
  if (x264_picture_alloc(&encoder->picture, X264_CSP_I420, encoder->coded_width, encoder->coded_height) < 0)
    return kMediaAllocationFailed;
  encoder->picture_allocated = true;

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  if (x264_encoder_headers(encoder->handle, &nals, &nal_count) < 0) return kMediaEncoderFailed;
  std::vector<std::uint8_t> sps, pps;
  for (int i = 0; i < nal_count; ++i) {
    // The format description wants bare parameter sets, so the prefix is cut off: a 28-byte
    // payload is kept as 24 bytes. Units with nothing after the prefix are skipped, and so are
    // types other than SPS and PPS, such as SEI.
    if (nals[i].i_payload <= kNalLengthSize) continue;
    std::vector<std::uint8_t> unit(nals[i].p_payload + kNalLengthSize, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps = std::move(unit);
    else if (nals[i].i_type == NAL_PPS) pps = std::move(unit);
  }
  if (sps.empty() || pps.empty()) return kMediaEncoderFailed;
  std::vector<std::vector<std::uint8_t>> sets;
  sets.push_back(std::move(sps));
  sets.push_back(std::move(pps));
  format_ = std::make_shared<FormatDescription>(kCodecH264, width_, height_, std::move(sets), kNalLengthSize);
  encoder_ = std::move(encoder);
  // Pairs with the acquire load in encode_frame. It stays true after invalidate, so encode_frame
  // then relies on its invalid_ check.
  prepared_.store(true, std::memory_order_release);
  return kMediaSuccess;
}

// Null until preparation has succeeded.
std::shared_ptr<const FormatDescription> CompressionSession::format_description() const {
  std::lock_guard lock(encode_mutex_);
  return format_;
}

// Success means that the frame was queued; encoding failures arrive later through the output
// callback, tagged with source_frame_ref.
MediaStatus CompressionSession::encode_frame(std::shared_ptr<PixelBuffer> image, MediaTime presentation_time,
                                             bool force_key_frame, std::uint64_t source_frame_ref) {
  if (!image) return kMediaInvalidArgument;
  if (MediaStatus fault = compression_faults().encode_status; fault != kMediaSuccess) return fault;
  // Once prepared, submission never waits for a running encode.
  if (!prepared_.load(std::memory_order_acquire)) {
    std::lock_guard lock(encode_mutex_);
    if (MediaStatus status = prepare_locked(); status != kMediaSuccess) return status;
  }
  if (image->width() != width_ || image->height() != height_) return kMediaInvalidSize;
  if (!is_32bit_format(image->pixel_format())) return kMediaInvalidPixelFormat;
  {
    std::lock_guard lock(jobs_mutex_);
    // Checked under the same lock as the push, so no job can slip in after invalidate has cleared
    // the list.
    if (invalid_) return kMediaSessionInvalid;
    jobs_.push_back(Job{std::move(image), presentation_time, force_key_frame, source_frame_ref});
  }
  std::weak_ptr<CompressionSession> weak = weak_from_this();
  // The weak pointer keeps a waiting task from prolonging the session's life. One run drains the
  // whole list, so later tasks may find nothing to do.
  queue_->async([weak] {
    if (auto self = weak.lock()) self->run_jobs();
  });
  return kMediaSuccess;
}

MediaStatus CompressionSession::complete_frames() {
  {
    std::lock_guard lock(jobs_mutex_);
    if (invalid_) return kMediaSessionInvalid;
  }
  // Waits for a drain already running on the queue, then encodes what is left on this thread.
  // Frames submitted before the call have had their callbacks on return, unless the session was
  // invalidated meanwhile.
  run_jobs();
  return kMediaSuccess;
}

// Holding encode_mutex_ for the whole drain keeps output in submission order whichever thread runs
// it. Here jobs_mutex_ is taken inside encode_mutex_; taking them the other way round elsewhere
// could deadlock.
void CompressionSession::run_jobs() {
  std::lock_guard encode_lock(encode_mutex_);
  for (;;) {
    Job job;
    {
      std::lock_guard lock(jobs_mutex_);
      // Tested before each frame, so invalidate takes effect after the current one. It also means
      // encoder_ is set for encode_one: jobs enter after preparation, and the encoder closes after
      // invalid_ is set.
      if (invalid_ || jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    encode_one(job);
  }
}

// Needs encode_mutex_ held and encoder_ set. Each path calls output_ exactly once, with
// encode_mutex_ still held.
void CompressionSession::encode_one(Job& job) {
  // One copy serves the whole frame, and the gate runs without the faults lock, so switches can be
  // changed while it blocks.
  const CompressionFaults faults = compression_faults();
  if (faults.encode_gate) faults.encode_gate();
  if (faults.added_latency_us > 0) clock_->sleep_us(faults.added_latency_us);
  if (faults.output_status != kMediaSuccess) {
    output_(job.ref, faults.output_status, nullptr);
    return;
  }
  Encoder& enc = *encoder_;
  PixelBuffer& image = *job.image;
  (void)image.lock_base_address(true);
  const int converted = to_i420(image, enc.picture.img);
  (void)image.unlock_base_address(true);
  // The pixels now live in x264's picture, so the source is let go before the slow encode. The
  // image reference must not be used below this line.
  job.image.reset();
  if (converted != 0) {
    output_(job.ref, kMediaInvalidPixelFormat, nullptr);
    return;
  }
  // Odd sizes: repeat the last luma column / row into the padding (chroma is already whole).
  x264_image_t& img = enc.picture.img;
  // At width 641, column 641 repeats column 640. Columns go first so that the row copy below also
  // carries the padded corner pixel.
  if (enc.coded_width != width_)
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = img.plane[0] + static_cast<std::ptrdiff_t>(y) * img.i_stride[0];
      row[width_] = row[width_ - 1];
    }
  if (enc.coded_height != height_)
    std::memcpy(img.plane[0] + static_cast<std::ptrdiff_t>(height_) * img.i_stride[0],
                img.plane[0] + static_cast<std::ptrdiff_t>(height_ - 1) * img.i_stride[0],
                static_cast<std::size_t>(enc.coded_width));

  // x264 counts in its own 1/1,000,000 time base.
  std::int64_t pts_us = job.pts.is_valid() ? std::llround(job.pts.seconds() * 1'000'000.0) : 0;
  // Microseconds: 1.5 s becomes 1,500,000. An invalid time becomes 0.
  enc.picture.i_pts = pts_us;
  // AUTO leaves the choice to x264, within i_keyint_max; IDR starts a new decodable sequence at
  // this frame.
  enc.picture.i_type = job.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  // x264 owns the returned NAL memory and reuses it on the next call, hence the copy below.
  const int size = x264_encoder_encode(enc.handle, &nals, &nal_count, &enc.picture, &out);
  if (size < 0) {
    output_(job.ref, kMediaEncoderFailed, nullptr);
    return;
  }
  if (size == 0 || nal_count == 0) {
    // With no frame delay x264 answers every picture at once; an empty answer is a failure.
    output_(job.ref, kMediaEncoderFailed, nullptr);
    return;
  }
  // The payloads of one call are contiguous: one copy into the sample's block.
  auto block = std::make_shared<const BlockBuffer>(
      std::vector<std::uint8_t>(nals[0].p_payload, nals[0].p_payload + size));
  // The attachment is stated in the negative: a key frame gets not_sync = false.
  std::vector<SampleAttachments> attachments{SampleAttachments{.not_sync = !out.b_keyframe}};
  auto sample = std::make_shared<const SampleBuffer>(std::move(block), MediaTime{out.i_pts, 1'000'000},
                                                     std::move(attachments), format_);
  output_(job.ref, kMediaSuccess, std::move(sample));
}

// Dropped jobs get no output callback. A second call, such as the destructor's, finds nothing left
// to do.
void CompressionSession::invalidate() {
  {
    std::lock_guard lock(jobs_mutex_);
    invalid_ = true;
    jobs_.clear();
  }
  // Taken after jobs_mutex_ is released, to respect the order in run_jobs. It waits for a frame in
  // progress, which still uses the encoder.
  std::lock_guard encode_lock(encode_mutex_);
  encoder_.reset();
}

}  // namespace kelmora::platform::media
