#pragma once
// A pool of heap pixel buffers of one size and format. A buffer taken from the pool goes back
// to its free list when its last reference is dropped (while the pool lives), so a steady
// stream of scaled frames allocates only while the list is warming up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/pixel_buffer.hpp"

namespace kelmora::platform::media {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
  struct PrivateTag {};

 public:
  using Created = error::Result<std::shared_ptr<PixelBufferPool>, MediaStatus>;

  //! Free buffers kept for reuse; more returned buffers are freed.
  static constexpr std::size_t kMaxFreeBuffers = 6;

  //! Same size and format rules as `PixelBuffer::create`.
  static Created create(std::int32_t width, std::int32_t height, FourCC format);
  PixelBufferPool(PrivateTag, std::int32_t width, std::int32_t height, FourCC format);

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  FourCC pixel_format() const noexcept { return format_; }
  //! True when this pool makes buffers of exactly this kind.
  bool matches(std::int32_t width, std::int32_t height, FourCC format) const noexcept {
    return width == width_ && height == height_ && format == format_;
  }

  //! A free buffer, or a new one. Its contents are whatever the last user left.
  PixelBuffer::Created create_buffer();
  std::size_t free_buffer_count() const;

 private:
  const std::int32_t width_;
  const std::int32_t height_;
  const FourCC format_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<PixelBuffer>> free_;
};

}  // namespace kelmora::platform::media
