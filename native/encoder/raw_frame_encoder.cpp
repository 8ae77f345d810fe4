/*
 * Feeds BGRA pictures from caller memory to an inner H.264 encoder and hands its output to a C
 * callback. Input is checked and copied on the calling thread, so the caller's bytes are needed
 * only until encode_bgra returns. Output comes back through a shared Delivery record, whose mutex
 * guards the open flag and the frame number.
 */
#include "native/encoder/raw_frame_encoder.hpp"

#include <cstring>

#include "env/settings.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace kelmora::native::encoder {
namespace {

namespace media = platform::media;

std::string choose_mode_word(const std::optional<std::string>& codec) {
  if (codec && !codec->empty()) return *codec;
  for (const char* name : {"KELMORA_ANDROID_VIDEO_CODEC", "KELMORA_VIDEO_CODEC"})
    if (auto value = env::get(name); value && !value->empty()) return *value;
  return "auto";
}

NativeError encoder_error(std::int64_t code, std::string description) {
  return NativeError{std::string(kNativeH264EncoderDomain), code, std::move(description)};
}

}  // namespace

RawFrameEncoder::RawFrameEncoder(zrp_native_frame_callback callback, void* user_data, std::optional<std::string> codec,
                                 std::shared_ptr<media::MediaClock> clock)
    : mode_word_(choose_mode_word(codec)), delivery_(std::make_shared<Delivery>()) {
  delivery_->callback = callback;
  delivery_->user_data = user_data;
  // The handler holds only a weak reference, so output arriving after this object is gone is
  // dropped without touching user_data.
  std::weak_ptr<Delivery> weak = delivery_;
  H264Encoder::Options options;
  options.mode_word = mode_word_;
  options.realtime_stream = true;
  options.clock = std::move(clock);
  encoder_ = H264Encoder::create(
      [weak](const EncodedFrame& frame) {
        auto delivery = weak.lock();
        if (!delivery) return;
        // Held through the callback, so invalidate on another thread cannot return while one runs;
        // being recursive, it can be locked again from inside the callback.
        std::lock_guard lock(delivery->mutex);
        if (!delivery->open || !delivery->callback || !frame.sample || frame.sample->size() == 0) return;
        // Counted only after the checks, so dropped frames leave no gap in the numbering.
        ++delivery->sequence;
        (void)deliver_encoded_frame(frame, delivery->sequence, delivery->callback, delivery->user_data);
      },
      std::move(options));
}

RawFrameEncoder::~RawFrameEncoder() { invalidate(); }

error::Result<void, NativeError> RawFrameEncoder::encode_bgra(const std::uint8_t* bytes, std::uint64_t length,
                                                              std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || bytes == nullptr) return encoder_error(1, "BGRA frame input was empty.");
  // Bounded before any arithmetic on the size: 16,384 × 4 × 16,384 fits easily in 64 bits.
  if (width > static_cast<std::uint32_t>(media::PixelBuffer::kMaxDimension) ||
      height > static_cast<std::uint32_t>(media::PixelBuffer::kMaxDimension))
    return encoder_error(media::kMediaInvalidSize, "Unable to allocate a VideoToolbox pixel buffer.");
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  // Whole rows are counted: at width 100 a row takes 400 bytes, so 1,000 bytes hold 2 rows and a
  // height of 3 is refused.
  if (length / row_bytes < height) return encoder_error(2, "BGRA frame input was truncated.");

  auto created = media::PixelBuffer::create(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                            media::kPixelFormatBGRA);
  if (!created.ok()) return encoder_error(created.error(), "Unable to allocate a VideoToolbox pixel buffer.");
  auto buffer = std::move(*created);
  if (media::MediaStatus status = buffer->lock_base_address(false); status != media::kMediaSuccess)
    return encoder_error(status, "Unable to lock a VideoToolbox pixel buffer.");
  // Copied row by row, since a pixel buffer's rows may be padded beyond width × 4.
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(buffer->row(static_cast<std::int32_t>(y)).data(), bytes + y * row_bytes, row_bytes);
  (void)buffer->unlock_base_address(false);
  encoder_->encode_pixel_buffer(std::move(buffer));
  return {};
}

void RawFrameEncoder::request_key_frame() { encoder_->request_key_frame(); }

void RawFrameEncoder::invalidate() {
  // Runs before the mutex is taken: it waits for the encoder queue, where a handler may need that
  // same mutex, so holding it here could deadlock.
  encoder_->invalidate();
  std::lock_guard lock(delivery_->mutex);
  delivery_->open = false;
}

}  // namespace kelmora::native::encoder
