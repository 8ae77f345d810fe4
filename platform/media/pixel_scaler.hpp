#pragma once
// Scaling between pixel buffers of one 32-bit format, through libyuv: the software scaler
// (box filter, best quality) and the pixel transfer session (bilinear), the two roads the
// encoder scales frames by. Channel order does not matter to a per-channel scale, so every
// 32-bit format goes through the same routine.
#include <memory>

#include "platform/media/media_status.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace kelmora::platform::media {

//! Scales all of `source` into all of `destination`. Both must be locked by the caller.
//! kMediaInvalidPixelFormat when the formats differ or are not 32-bit.
MediaStatus scale_argb8888(const PixelBuffer& source, PixelBuffer& destination);

//! Scales whole pictures from one buffer into another, locking both itself.
class PixelTransferSession {
  struct PrivateTag {};

 public:
  using Created = error::Result<std::unique_ptr<PixelTransferSession>, MediaStatus>;
  static Created create();
  explicit PixelTransferSession(PrivateTag) {}

  MediaStatus transfer_image(PixelBuffer& source, PixelBuffer& destination);
};

}  // namespace kelmora::platform::media
