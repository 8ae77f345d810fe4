/*
 * Scales one 32-bit picture to the size of another through libyuv. Both entry points end in one
 * shared helper, which checks formats and strides before any pixel is touched; they differ in
 * filter and in who locks. `scale_argb8888` relies on locks its caller holds, whereas
 * `transfer_image` takes and releases both itself.
 */
#include "platform/media/pixel_scaler.hpp"

#include <libyuv/scale_argb.h>

namespace kelmora::platform::media {
namespace {

MediaStatus scale(const PixelBuffer& source, PixelBuffer& destination, libyuv::FilterMode filter) {
  // Comparing the formats first lets one 32-bit check cover both buffers. Channels are never
  // reordered, so BGRA into RGBA is refused rather than copied with colours swapped.
  if (source.pixel_format() != destination.pixel_format() || !is_32bit_format(source.pixel_format()))
    return kMediaInvalidPixelFormat;
  // Strides are at most 16384 × 4 rounded up (heap) or checked against the mapping (wrapped);
  // libyuv takes them as int.
  if (source.bytes_per_row() > static_cast<std::size_t>(INT32_MAX) ||
      destination.bytes_per_row() > static_cast<std::size_t>(INT32_MAX))
    return kMediaInvalidSize;
  int rc = libyuv::ARGBScale(source.base_address(), static_cast<int>(source.bytes_per_row()), source.width(),
                             source.height(), destination.base_address(),
                             static_cast<int>(destination.bytes_per_row()), destination.width(),
                             destination.height(), filter);
  return rc == 0 ? kMediaSuccess : kMediaInvalidArgument;
}

}  // namespace

MediaStatus scale_argb8888(const PixelBuffer& source, PixelBuffer& destination) {
  return scale(source, destination, libyuv::kFilterBox);
}

PixelTransferSession::Created PixelTransferSession::create() {
  return std::make_unique<PixelTransferSession>(PrivateTag{});
}

MediaStatus PixelTransferSession::transfer_image(PixelBuffer& source, PixelBuffer& destination) {
  if (MediaStatus s = source.lock_base_address(true); s != kMediaSuccess) return s;
  if (MediaStatus s = destination.lock_base_address(false); s != kMediaSuccess) {
    (void)source.unlock_base_address(true);
    return s;
  }
  // The result is held until both buffers are unlocked, so a failed scale releases them too.
  MediaStatus status = scale(source, destination, libyuv::kFilterBilinear);
  (void)destination.unlock_base_address(false);
  (void)source.unlock_base_address(true);
  return status;
}

}  // namespace kelmora::platform::media
