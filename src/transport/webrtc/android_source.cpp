#include "transport/webrtc/android_source.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "android/bridge.hpp"
#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "native/frame_packet.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::transport::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using error::AppError;
using Inner = AndroidWebRtcSourceInner;

constexpr std::string_view kTarget = "kelmora::webrtc::android";
constexpr auto kRetryPause = 200ms;
constexpr std::uint32_t kDefaultPollFps = 120;

// Set while the native encoder's callback runs on its queue: a source dropped there must not
// destroy the encoder from inside the encoder's own delivery.
thread_local bool t_in_encoder_callback = false;

struct CallbackMark {
  CallbackMark() { t_in_encoder_callback = true; }
  ~CallbackMark() { t_in_encoder_callback = false; }
  CallbackMark(const CallbackMark&) = delete;
  CallbackMark& operator=(const CallbackMark&) = delete;
};

void release_record_buffers(const zrp_native_frame& record) {
  zrp_native_release_shared_bytes(record.sample);
  zrp_native_release_shared_bytes(record.decoder_config);
}

class FanOutReceiver final : public WebRtcFrameReceiver {
 public:
  explicit FanOutReceiver(runtime::Broadcast<packet::SharedFramePacket>::Receiver receiver)
      : receiver_(std::move(receiver)) {}

  void drain(const WebRtcFrameSink& sink, std::function<void()> wake) override {
    using Kind = runtime::Broadcast<packet::SharedFramePacket>::Received::Kind;
    while (true) {
      auto got = receiver_.try_recv();
      switch (got.kind) {
        case Kind::Value: sink.frame(std::move(*got.value)); continue;
        case Kind::Lagged: sink.lagged(got.skipped); continue;
        case Kind::Closed: sink.closed(); return;
        case Kind::Empty: receiver_.notify_when_ready(std::move(wake)); return;
      }
    }
  }

 private:
  runtime::Broadcast<packet::SharedFramePacket>::Receiver receiver_;
};

AndroidEncoderFunctions with_native_defaults(AndroidEncoderFunctions functions) {
  auto native = AndroidEncoderFunctions::native();
  if (!functions.create) functions.create = native.create;
  if (!functions.encode_bgra) functions.encode_bgra = native.encode_bgra;
  if (!functions.request_keyframe) functions.request_keyframe = native.request_keyframe;
  if (!functions.destroy) functions.destroy = native.destroy;
  return functions;
}

AndroidFrameReaderOpener bridge_shared_video_opener() {
  return [](const std::string& device_id) -> error::AppResult<AndroidFrameReader> {
    auto stream = android::AndroidBridge().shared_video_frame_stream(device_id);
    if (!stream.ok()) return stream.error();
    auto shared = std::make_shared<android::AndroidSharedVideoFrameStream>(std::move(stream).value());
    return AndroidFrameReader(
        [shared](const android::AndroidSharedVideoFrameRequest& request) { return shared->next_frame(request); },
        [shared](Clock::time_point until) { return shared->wait_for_new_frame(until); });
  };
}

AndroidWebRtcSourceOptions with_defaults(AndroidWebRtcSourceOptions options) {
  if (!options.open_shared_video) options.open_shared_video = bridge_shared_video_opener();
  if (!options.threads) {
    // For sources made without a service (tests): joined at static destruction, after every
    // source is gone or stopped by it.
    static const auto process_threads = std::make_shared<runtime::ThreadSet>();
    options.threads = process_threads;
  }
  options.encoder = with_native_defaults(std::move(options.encoder));
  return options;
}

// The encoder thread. It holds the source only weakly and only upgrades for a moment.
void run_encoder_thread(std::weak_ptr<Inner> weak, std::string device_id, runtime::Broadcast<bool>::Receiver stop,
                        AndroidFrameReaderOpener open) {
  using Kind = runtime::Broadcast<bool>::Received::Kind;
  // A stop message, a closed or lagging signal, or a source that is gone.
  auto stopped = [&] { return stop.try_recv().kind != Kind::Empty || weak.expired(); };
  // Sleeps until `until`; true when the stop signal came meanwhile.
  auto pause_until = [&](Clock::time_point until) { return stop.recv_until(until).kind != Kind::Empty; };

  // The picture last read and the quality it was read with: a key frame asked for while the
  // screen stays unchanged is made from it (the shared video has nothing new to give).
  std::optional<android::AndroidSharedVideoFrame> last;
  AndroidH264Quality last_quality;
  bool reattach = false;
  // A read error is followed by an immediate re-open; a second error before any frame came
  // (a header that stays unusable) pauses first, so the thread does not spin.
  bool failed_before_frame = false;
  while (!stopped()) {
    auto reader = open(device_id);
    if (!reader.ok()) {
      logging::warn(kTarget, "Android shared-video stream is not ready for {}: {}", device_id, reader.error().message());
      if (pause_until(Clock::now() + kRetryPause)) return;
      continue;
    }
    if (!std::exchange(reattach, false)) logging::info(kTarget, "Android shared-video stream attached for {}", device_id);
    const auto setting = env::get_utf8("KELMORA_ANDROID_SHARED_VIDEO_POLL_FPS");
    const auto fps = android_shared_video_poll_fps(setting ? std::optional<std::string_view>(*setting) : std::nullopt);
    const auto period = std::chrono::microseconds(1'000'000 / fps);
    auto deadline = Clock::now();
    Clock::time_point last_delivery{};  // the start of the last read that delivered a frame
    bool delivered = false;
    while (true) {
      if (stopped()) return;  // the reader goes with the thread, unmapping the shared video
      const auto read_start = Clock::now();
      AndroidH264Quality quality;
      {
        auto source = weak.lock();
        if (!source) return;
        quality = source->quality();
      }
      auto frame = (*reader)(quality.frame_request());
      if (!frame.ok()) {
        logging::warn(kTarget, "Android shared-video frame read failed for {}: {}", device_id, frame.error().message());
        // The emulator may come back with another display: its old picture is not reused.
        last.reset();
        if (!delivered && std::exchange(failed_before_frame, true) && pause_until(Clock::now() + kRetryPause)) return;
        break;
      }
      if (*frame) {
        last_delivery = read_start;
        last = std::move(**frame);
        last_quality = quality;
        delivered = true;
        failed_before_frame = false;
      }
      bool encode_last = frame->has_value();
      if (!encode_last && last) {
        auto source = weak.lock();
        if (!source) return;
        if (source->take_keyframe_wanted()) {
          // Under another quality the picture is read again from a fresh mapping. The quality is
          // read again here: a change comes with its key-frame request, maybe after this poll's copy.
          if (!(last_quality == source->quality())) {
            reattach = true;
            break;
          }
          encode_last = true;
        }
      }
      if (encode_last) {
        error::AppResult<void> encoded;
        {
          auto source = weak.lock();
          if (!source) return;
          encoded = source->encode(*last);
        }
        if (!encoded.ok()) {
          logging::warn(kTarget, "Android shared-video encode failed for {}: {}", device_id, encoded.error().message());
          if (pause_until(Clock::now() + kRetryPause)) return;
        }
      }
      if (reader->wait_for_new_frame) {
        // Reads follow the frames: the next one comes as soon as a new frame is published, but
        // not before one period (less an eighth, the writer's jitter) since the last read that
        // delivered one, so no more frames than the rate allows; with nothing published it
        // comes a period later (key-frame requests and the stop signal are looked at then).
        // A wait that ends without a frame before its time (a futex the system refuses) leaves
        // the rest of it to the poll schedule.
        const auto earliest = last_delivery + period - period / 8;
        if (pause_until(earliest)) return;
        const auto until = std::max(earliest, Clock::now()) + period;
        if (!reader->wait_for_new_frame(until) && pause_until(until)) return;
        continue;
      }
      // Without a wake on writes: fixed-rate polls; polls missed by a slow encode are not
      // caught up.
      auto now = Clock::now();
      deadline = deadline <= Clock::time_point::max() - period ? deadline + period : now;
      if (now < deadline) {
        if (pause_until(deadline)) return;
      } else {
        deadline = now;
      }
    }
  }
}

}  // namespace

android::AndroidSharedVideoFrameRequest AndroidH264Quality::frame_request() const {
  android::AndroidSharedVideoFrameRequest request;
  if (max_edge) {
    request.downscale = true;
    request.longest_edge = *max_edge;
  }
  return request;
}

error::AppResult<AndroidH264Quality> android_h264_quality_from_payload(
    const std::optional<api::routes::StreamQualityPayload>& payload) {
  if (!payload) return AndroidH264Quality{};
  auto limits = api::routes::stream_quality_limits_for_payload(*payload);
  if (!limits.ok()) return limits.error();
  AndroidH264Quality quality{limits->max_edge, limits->min_bitrate, limits->bits_per_pixel};
  if (payload->profile) {
    auto profile = text::trim(*payload->profile);
    if (profile == "quality" || profile == "full" || profile == "smooth") quality.max_edge.reset();
  }
  return quality;
}

std::uint32_t android_shared_video_poll_fps(std::optional<std::string_view> setting) {
  return env::clamped_value(setting, kDefaultPollFps, 60, 240, env::NumberForm::unsigned_any);
}

error::AppError take_native_error(char* error, std::string_view fallback) {
  std::optional<std::string> message;
  if (error != nullptr) {
    std::string_view text(error);
    if (text::is_valid_utf8(text)) message.emplace(text);
    zrp_native_free_string(error);
  }
  return AppError::native(message ? std::move(*message) : std::string(fallback));
}

AndroidEncoderFunctions AndroidEncoderFunctions::native() {
  return {zrp_native_h264_encoder_create, zrp_native_h264_encoder_encode_bgra, zrp_native_h264_encoder_request_keyframe,
          zrp_native_h264_encoder_destroy};
}

AndroidWebRtcSourceInner::AndroidWebRtcSourceInner(std::string device_id, AndroidH264Quality quality,
                                                   std::shared_ptr<metrics::counters::Metrics> metrics,
                                                   AndroidWebRtcSourceOptions options)
    : device_id_(std::move(device_id)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<metrics::counters::Metrics>()),
      options_(with_defaults(std::move(options))),
      quality_(quality) {}

AndroidWebRtcSourceInner::~AndroidWebRtcSourceInner() {
  stop_.send(true);
  auto* encoder = encoder_.exchange(nullptr);
  auto* reference = callback_reference_.exchange(nullptr);
  // The callback's reference outlives the encoder: no frame reaches the callback once the
  // encoder is destroyed.
  auto finish = [destroy = options_.encoder.destroy, encoder, reference] {
    if (encoder) destroy(encoder);
    delete reference;
  };
  if (!t_in_encoder_callback || !encoder) {
    finish();
    return;
  }
  // On a thread of the source's owner, which joins it: the encoder cannot be destroyed from
  // inside its own delivery. Once the owner has stopped, on a detached thread of its own: the
  // teardown holds the encoder, the callback's reference and a copy of the destroy function, and
  // nothing of the source or its owner, so it outlives nothing it touches.
  try {
    if (!options_.threads->spawn(finish)) std::thread(std::move(finish)).detach();
  } catch (const std::system_error& failed) {
    logging::warn(kTarget, "Android native H.264 encoder of {} left running: {}", device_id_, failed.what());
  }
}

error::AppResult<void> AndroidWebRtcSourceInner::create_native_encoder(const AndroidWebRtcSource& source) {
  auto* reference = new std::weak_ptr<Inner>(source);
  char* error = nullptr;
  auto* encoder = source->options_.encoder.create(android_h264_encoder_frame_callback, reference, &error);
  if (encoder == nullptr) {
    delete reference;
    return take_native_error(error, "Unable to create Android native H.264 encoder.");
  }
  if (error != nullptr) zrp_native_free_string(error);
  source->callback_reference_.store(reference);
  source->encoder_.store(encoder);
  return {};
}

std::unique_ptr<WebRtcFrameReceiver> AndroidWebRtcSourceInner::subscribe() {
  return std::make_unique<FanOutReceiver>(frames_.subscribe());
}

namespace {
constexpr auto kStopCheck = std::chrono::milliseconds(50);
}  // namespace

packet::SharedFramePacket AndroidWebRtcSourceInner::wait_for_keyframe(std::chrono::milliseconds remaining,
                                                                     std::stop_token stop) {
  const auto deadline = Clock::now() + remaining;
  std::uint64_t baseline = 0;
  if (auto cached = latest_keyframe()) baseline = cached->sequence;
  auto receiver = frames_.subscribe();
  request_keyframe();
  using Kind = runtime::Broadcast<packet::SharedFramePacket>::Received::Kind;
  for (;;) {
    if (auto cached = latest_keyframe(); cached && cached->sequence > baseline) return cached;
    if (Clock::now() >= deadline || stop.stop_requested()) return nullptr;
    // A wait that can be stopped looks at its stop token between slices.
    auto until = stop.stop_possible() ? std::min(deadline, Clock::now() + kStopCheck) : deadline;
    auto got = receiver.recv_until(until);
    switch (got.kind) {
      case Kind::Value:
        if ((*got.value)->keyframe && (*got.value)->sequence > baseline) return *got.value;
        request_keyframe();
        break;
      case Kind::Lagged: request_keyframe(); break;
      case Kind::Closed: return nullptr;
      case Kind::Empty:
        if (until == deadline) return nullptr;
        break;
    }
  }
}

void AndroidWebRtcSourceInner::request_keyframe() {
  metrics::counters::Metrics::add(metrics_->keyframe_requests);
  keyframe_wanted_.store(true);
  if (auto* encoder = encoder_.load()) options_.encoder.request_keyframe(encoder);
}

AndroidH264Quality AndroidWebRtcSourceInner::quality() const {
  std::lock_guard lock(quality_mutex_);
  return quality_;
}

bool AndroidWebRtcSourceInner::update_quality(const AndroidH264Quality& quality) {
  std::lock_guard lock(quality_mutex_);
  if (quality == quality_) return false;
  quality_ = quality;
  std::unique_lock keyframe_lock(keyframe_mutex_);
  latest_keyframe_.reset();
  return true;
}

packet::SharedFramePacket AndroidWebRtcSourceInner::latest_keyframe() const {
  std::shared_lock lock(keyframe_mutex_);
  return latest_keyframe_;
}

void AndroidWebRtcSourceInner::on_encoded_frame(const zrp_native_frame& record) {
  if (record.sample.data == nullptr || record.sample.length == 0) return release_record_buffers(record);
  auto packet = native::bridge::android_frame_packet(record, sequence_.fetch_add(1) + 1);
  if (!packet) return;
  metrics::counters::Metrics::add(metrics_->frames_encoded);
  if (packet->keyframe) {
    metrics::counters::Metrics::add(metrics_->keyframes_encoded);
    std::unique_lock lock(keyframe_mutex_);
    latest_keyframe_ = packet;
  }
  frames_.send(std::move(packet));
}

error::AppResult<void> AndroidWebRtcSourceInner::encode(const android::AndroidSharedVideoFrame& frame) {
  auto* encoder = encoder_.load();
  if (encoder == nullptr) return AppError::native("Android native H.264 encoder is not available.");
  keyframe_wanted_.store(false);
  char* error = nullptr;
  if (!options_.encoder.encode_bgra(encoder, frame.pixels.data(), frame.pixels.size(), frame.width, frame.height,
                                    frame.frame_word, &error))
    return take_native_error(error, "Android native H.264 encode failed.");
  return {};
}

error::AppResult<AndroidWebRtcSource> start_android_webrtc_source(
    std::string device_id, const std::optional<api::routes::StreamQualityPayload>& stream_config,
    std::shared_ptr<metrics::counters::Metrics> metrics, AndroidWebRtcSourceOptions options) {
  auto quality = android_h264_quality_from_payload(stream_config);
  if (!quality.ok()) return quality.error();
  auto source = std::make_shared<Inner>(std::move(device_id), *quality, std::move(metrics), std::move(options));
  if (auto created = Inner::create_native_encoder(source); !created.ok()) return created.error();
  if (auto spawned = spawn_android_shared_video_encoder(source); !spawned.ok()) return spawned.error();
  return source;
}

error::AppResult<void> spawn_android_shared_video_encoder(const AndroidWebRtcSource& source) {
  std::weak_ptr<Inner> weak = source;
  auto work = [weak, device = source->device_id_, stop = source->stop_.subscribe(),
               open = source->options_.open_shared_video]() mutable {
    run_encoder_thread(std::move(weak), std::move(device), std::move(stop), std::move(open));
  };
  // The owner's stop ends the thread as a dropped source would; a source that stops on the
  // owner's thread this way destroys its encoder there.
  auto stop = [weak] {
    if (auto alive = weak.lock()) alive->stop_.send(true);
  };
  try {
    if (!source->options_.threads->spawn(std::move(work), std::move(stop)))
      return AppError::internal("Unable to start the Android shared-video encoder thread: the service is stopping");
  } catch (const std::system_error& failed) {
    return AppError::internal(std::string("Unable to start the Android shared-video encoder thread: ") + failed.what());
  }
  return {};
}

void android_h264_encoder_frame_callback(const zrp_native_frame* frame, void* user_data) {
  if (frame == nullptr) return;
  if (user_data == nullptr) return release_record_buffers(*frame);
  // Declared before the source, so that the mark is still set if this frame drops the source.
  CallbackMark mark;
  auto source = static_cast<std::weak_ptr<Inner>*>(user_data)->lock();
  if (!source) return release_record_buffers(*frame);
  source->on_encoded_frame(*frame);
}

}  // namespace kelmora::transport::webrtc
