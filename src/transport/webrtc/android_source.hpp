#pragma once
// The video source of one Android viewer: an encoder thread polls the emulator's shared video at
// a fixed rate and hands each new frame to a native raw-frame H.264 encoder, whose callback turns
// the encoded frames into packets on a one-packet fan-out. Every offer builds its own source; the
// thread and the callback hold it only weakly, and dropping the last handle stops both. The
// thread belongs to a thread set (the service's media-stream table), which joins it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "android/shared_video.hpp"
#include "error/app_error.hpp"
#include "metrics/counters.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/thread_set.hpp"
#include "stream_settings/quality_change.hpp"
#include "transport/packet.hpp"
#include "transport/webrtc/video_source.hpp"
#include "zrp_native.h"

namespace kelmora::transport::webrtc {

//! The picture limits of one Android stream. Only `max_edge` changes what is encoded; all three
//! count when two qualities are compared.
struct AndroidH264Quality {
  std::optional<std::uint32_t> max_edge;
  std::optional<std::uint32_t> min_bitrate;
  std::optional<std::uint32_t> bits_per_pixel;
  bool operator==(const AndroidH264Quality&) const = default;

  //! How the shared video is to deliver frames under this quality.
  android::AndroidSharedVideoFrameRequest frame_request() const;
};

//! No payload: no limits. Otherwise the payload's limits, without a maximum edge for the
//! full-size profiles "quality", "full" and "smooth" (named after trimming); the frame rate is not
//! used. An unknown profile is the limits' `BadRequest`.
error::AppResult<AndroidH264Quality> android_h264_quality_from_payload(
    const std::optional<api::routes::StreamQualityPayload>& payload);

//! Polls per second for a KELMORA_ANDROID_SHARED_VIDEO_POLL_FPS text (absent: unset): an
//! unsigned decimal clamped to 60..240, 120 for anything else.
std::uint32_t android_shared_video_poll_fps(std::optional<std::string_view> setting);

//! `Native` with the native text when it is valid UTF-8, else with `fallback`; the text is freed.
error::AppError take_native_error(char* error, std::string_view fallback);

//! Reads the next frame of one opened shared video: none when nothing new was published. Dropping
//! it unmaps the shared video.
struct AndroidFrameReader {
  using Read = std::function<error::AppResult<std::optional<android::AndroidSharedVideoFrame>>(
      const android::AndroidSharedVideoFrameRequest&)>;
  //! Sleeps until something new may have been published or until the time given; true when
  //! woken before it. Empty: the reader cannot tell, and the poll schedule alone decides.
  using Wait = std::function<bool(std::chrono::steady_clock::time_point)>;

  Read read;
  Wait wait_for_new_frame;

  AndroidFrameReader() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, AndroidFrameReader> && std::is_constructible_v<Read, F>)
  AndroidFrameReader(F&& f) : read(std::forward<F>(f)) {}  // NOLINT(google-explicit-constructor)
  AndroidFrameReader(Read r, Wait w) : read(std::move(r)), wait_for_new_frame(std::move(w)) {}

  error::AppResult<std::optional<android::AndroidSharedVideoFrame>> operator()(
      const android::AndroidSharedVideoFrameRequest& request) const {
    return read(request);
  }
};
//! Opens the shared video of a device id; the error says why it is not available.
using AndroidFrameReaderOpener = std::function<error::AppResult<AndroidFrameReader>(const std::string& device_id)>;

//! The native raw-frame encoder's functions (the C interface's by default).
struct AndroidEncoderFunctions {
  std::function<zrp_native_h264_encoder*(zrp_native_frame_callback, void*, char**)> create;
  std::function<bool(zrp_native_h264_encoder*, const std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                     std::uint64_t, char**)>
      encode_bgra;
  std::function<void(zrp_native_h264_encoder*)> request_keyframe;
  std::function<void(zrp_native_h264_encoder*)> destroy;

  static AndroidEncoderFunctions native();
};

struct AndroidWebRtcSourceOptions {
  //! Empty: the Android bridge's shared video of the device.
  AndroidFrameReaderOpener open_shared_video;
  //! Empty members: the C interface's.
  AndroidEncoderFunctions encoder;
  //! The owner of the encoder thread (and of an encoder's teardown that must leave the
  //! encoder's own callback; once the owner has stopped, that teardown has a thread of its own);
  //! none: a process-wide one, joined when the process ends.
  std::shared_ptr<runtime::ThreadSet> threads;
};

class AndroidWebRtcSourceInner;
//! The shared handle on a source; the last one gone stops the thread and destroys the encoder.
using AndroidWebRtcSource = std::shared_ptr<AndroidWebRtcSourceInner>;

class AndroidWebRtcSourceInner final : public WebRtcVideoSource {
 public:
  AndroidWebRtcSourceInner(std::string device_id, AndroidH264Quality quality,
                           std::shared_ptr<metrics::counters::Metrics> metrics, AndroidWebRtcSourceOptions options = {});
  //! Stops the thread, destroys the native encoder and releases the callback's reference.
  ~AndroidWebRtcSourceInner() override;
  AndroidWebRtcSourceInner(const AndroidWebRtcSourceInner&) = delete;
  AndroidWebRtcSourceInner& operator=(const AndroidWebRtcSourceInner&) = delete;

  //! Creates the native encoder, whose callback holds a weak reference on `source`.
  static error::AppResult<void> create_native_encoder(const AndroidWebRtcSource& source);

  bool is_android() const override { return true; }
  const std::string& device() const override { return device_id_; }
  //! A receiver of the one-packet fan-out: a packet not read before the next one is a lag of 1.
  std::unique_ptr<WebRtcFrameReceiver> subscribe() override;
  //! A key frame newer than the latest one held at the call, asking for one at the start and
  //! after every other packet or lag notice.
  packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds remaining, std::stop_token stop = {}) override;
  //! Counts the request and asks the native encoder, when there is one; no rate limit.
  void request_keyframe() override;
  void request_display_refresh() override {}
  void set_client_foreground(bool) override {}

  AndroidH264Quality quality() const;
  //! Stores a different quality and forgets the latest key frame (it may have the old size);
  //! false, changing nothing, when it equals the current one. Makes no key-frame request.
  bool update_quality(const AndroidH264Quality& quality);
  packet::SharedFramePacket latest_keyframe() const;
  bool has_native_encoder() const { return encoder_.load() != nullptr; }

  //! Turns one encoded record into the next packet (numbered from 1) and fans it out; a record
  //! without sample bytes only has its buffers released.
  void on_encoded_frame(const zrp_native_frame& record);
  //! Hands one picture to the native encoder.
  error::AppResult<void> encode(const android::AndroidSharedVideoFrame& frame);
  //! Whether a key frame was asked for since the last picture went to the encoder (forgets it).
  bool take_keyframe_wanted() { return keyframe_wanted_.exchange(false); }

 private:
  friend error::AppResult<void> spawn_android_shared_video_encoder(const AndroidWebRtcSource& source);

  const std::string device_id_;
  const std::shared_ptr<metrics::counters::Metrics> metrics_;
  const AndroidWebRtcSourceOptions options_;
  runtime::Broadcast<bool> stop_{1};
  runtime::Broadcast<packet::SharedFramePacket> frames_{1};
  mutable std::shared_mutex keyframe_mutex_;
  packet::SharedFramePacket latest_keyframe_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<bool> keyframe_wanted_{false};
  mutable std::mutex quality_mutex_;
  AndroidH264Quality quality_;
  std::atomic<zrp_native_h264_encoder*> encoder_{nullptr};
  std::atomic<std::weak_ptr<AndroidWebRtcSourceInner>*> callback_reference_{nullptr};
};

//! A source for `device_id` with its quality, a native encoder and a running encoder thread.
error::AppResult<AndroidWebRtcSource> start_android_webrtc_source(
    std::string device_id, const std::optional<api::routes::StreamQualityPayload>& stream_config,
    std::shared_ptr<metrics::counters::Metrics> metrics, AndroidWebRtcSourceOptions options = {});

//! Starts the source's encoder thread in its thread set: it opens the shared video (every 200 ms until it
//! is there), polls it at the KELMORA_ANDROID_SHARED_VIDEO_POLL_FPS rate without catching up
//! missed polls (after a poll that found nothing new, a frame published before the next poll is
//! read when the reader wakes on it, and the schedule restarts from that read), encodes each new frame, and ends at the stop signal or when the source is gone.
//! A key frame asked for while the screen stays unchanged is encoded from the last picture (read
//! again first when the quality changed since). The set's stop sends the source's stop signal.
//! `Internal` when the system refuses the thread or the set is stopping.
error::AppResult<void> spawn_android_shared_video_encoder(const AndroidWebRtcSource& source);

//! The native encoder's frame callback; `user_data` is the source's weak reference. A frame
//! that finds no source still has its buffers released.
void android_h264_encoder_frame_callback(const zrp_native_frame* frame, void* user_data);

}  // namespace kelmora::transport::webrtc
