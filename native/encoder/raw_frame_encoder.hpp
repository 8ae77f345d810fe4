#pragma once
// The raw-frame encoder behind `zrp_native_h264_encoder`: takes tightly packed BGRA pictures
// from memory (the Android emulator's shared video), copies each into a pixel buffer and
// encodes it with its own H.264 encoder in realtime mode. Every encoded frame reaches the C
// callback as a `zrp_native_frame`, numbered from 1, on the encoder's queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "native/encoder/h264_encoder.hpp"
#include "native/runtime/native_error.hpp"
#include "native/runtime/ref_counted.hpp"
#include "zrp_native.h"

namespace kelmora::native::encoder {

inline constexpr std::string_view kNativeH264EncoderDomain = "KelMora.NativeH264Encoder";

class RawFrameEncoder final : public RefCounted {
 public:
  //! `codec` is the mode word; none or empty reads KELMORA_ANDROID_VIDEO_CODEC, then
  //! KELMORA_VIDEO_CODEC (each when set and not empty), else "auto". The settings store is not
  //! changed. `clock` is for tests (none: the system clock).
  RawFrameEncoder(zrp_native_frame_callback callback, void* user_data, std::optional<std::string> codec,
                  std::shared_ptr<platform::media::MediaClock> clock = nullptr);

  //! Checks, copies and offers one picture of `width` × `height` BGRA pixels at `width × 4`
  //! bytes per row; bytes beyond the picture are ignored. True means handed over, not encoded.
  error::Result<void, NativeError> encode_bgra(const std::uint8_t* bytes, std::uint64_t length, std::uint32_t width,
                                               std::uint32_t height);
  void request_key_frame();
  //! Stops the inner encoder; no frame reaches the callback after it returns.
  void invalidate();

  //! The inner encoder's statistics (tests and diagnostics).
  nlohmann::ordered_json stats() { return encoder_->stats_representation(); }
  //! The mode word the inner encoder was created with.
  const std::string& mode_word() const { return mode_word_; }

 private:
  ~RawFrameEncoder() override;

  //! Shared with the inner encoder's output handler, which outlives nothing it needs.
  struct Delivery {
    std::recursive_mutex mutex;
    bool open = true;
    zrp_native_frame_callback callback;
    void* user_data;
    std::uint64_t sequence = 0;
  };

  std::string mode_word_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<H264Encoder> encoder_;
};

}  // namespace kelmora::native::encoder
