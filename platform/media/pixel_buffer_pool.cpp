#include "platform/media/pixel_buffer_pool.hpp"

namespace kelmora::platform::media {

PixelBufferPool::Created PixelBufferPool::create(std::int32_t width, std::int32_t height, FourCC format) {
  if (width < 1 || height < 1 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension)
    return kMediaInvalidSize;
  if (!is_32bit_format(format)) return kMediaInvalidPixelFormat;
  return std::make_shared<PixelBufferPool>(PrivateTag{}, width, height, format);
}

PixelBufferPool::PixelBufferPool(PrivateTag, std::int32_t width, std::int32_t height, FourCC format)
    : width_(width), height_(height), format_(format) {}

PixelBuffer::Created PixelBufferPool::create_buffer() {
  std::shared_ptr<PixelBuffer> storage;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      storage = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!storage) {
    auto made = PixelBuffer::create(width_, height_, format_);
    if (!made.ok()) return made.error();
    storage = std::move(*made);
  }
  // The caller's handle shares nothing with `storage` but the object: when the caller lets go,
  // the deleter hands the storage back to the pool (or frees it when the pool is gone).
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  PixelBuffer* raw = storage.get();
  return std::shared_ptr<PixelBuffer>(raw, [pool, storage = std::move(storage)](PixelBuffer*) mutable {
    if (auto owner = pool.lock()) {
      std::lock_guard lock(owner->mutex_);
      if (owner->free_.size() < kMaxFreeBuffers) owner->free_.push_back(std::move(storage));
    }
  });
}

std::size_t PixelBufferPool::free_buffer_count() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace kelmora::platform::media
