/*
 * Creates pictures over heap memory or a lent mapping, and gives row access and lock counting on
 * both. The two factories check size, format and layout before building a buffer, so the
 * constructor and row rely on those values unchecked. The release hook passes into the buffer on
 * success and is run by the destructor; a refused wrap runs it at once.
 */
#include "platform/media/pixel_buffer.hpp"

#include <limits>
#include <new>

namespace kelmora::platform::media {
namespace {

bool dimension_in_range(std::int32_t value) {
  return value >= 1 && value <= PixelBuffer::kMaxDimension;
}

// Runs a release hook once when a wrap is refused, so the caller's mapping is never leaked.
void run_hook(PixelBuffer::ReleaseHook& hook) {
  // An empty hook is skipped, which is what lets the destructor call this for heap buffers too.
  if (hook) {
    auto h = std::move(hook);
    h();
  }
}

}  // namespace

std::size_t PixelBuffer::aligned_bytes_per_row(std::int32_t width) noexcept {
  if (!dimension_in_range(width)) return 0;
  const std::size_t packed = static_cast<std::size_t>(width) * kBytesPerPixel;
  // Rounds up to the next multiple of 64: width 17 packs to 68 bytes and gives 128, while width 16
  // is already 64 and stays so.
  return (packed + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

PixelBuffer::Created PixelBuffer::create(std::int32_t width, std::int32_t height, FourCC format) {
  if (!dimension_in_range(width) || !dimension_in_range(height)) return kMediaInvalidSize;
  if (!is_32bit_format(format)) return kMediaInvalidPixelFormat;
  const std::size_t stride = aligned_bytes_per_row(width);
  // 16384 rows of at most 65,536 bytes: well inside size_t, no overflow possible here.
  const std::size_t size = stride * static_cast<std::size_t>(height);
  // The nothrow form returns null when memory runs out, so the failure becomes a status instead of
  // an exception.
  std::unique_ptr<std::uint8_t[]> heap(new (std::nothrow) std::uint8_t[size]());
  if (!heap) return kMediaAllocationFailed;
  std::uint8_t* base = heap.get();
  return std::make_shared<PixelBuffer>(PrivateTag{}, base, size, width, height, stride, format,
                                       std::move(heap), ReleaseHook{});
}

// Ownership of the hook is taken in every case, so a caller must not release the mapping again
// after an error.
PixelBuffer::Created PixelBuffer::wrap(std::uint8_t* base, std::size_t size, std::int32_t width,
                                       std::int32_t height, std::size_t bytes_per_row, FourCC format,
                                       ReleaseHook release) {
  if (!base) {
    run_hook(release);
    return kMediaInvalidArgument;
  }
  if (!dimension_in_range(width) || !dimension_in_range(height)) {
    run_hook(release);
    return kMediaInvalidSize;
  }
  if (!is_32bit_format(format)) {
    run_hook(release);
    return kMediaInvalidPixelFormat;
  }
  const std::size_t packed = static_cast<std::size_t>(width) * kBytesPerPixel;
  const auto rows = static_cast<std::size_t>(height);
  // The division rules out overflow before the product is formed; rows is at least 1 by now. The
  // last row needs its full stride too: 10 rows of 448 bytes need 4,480, even if width 100 uses
  // only 400 bytes per row.
  if (bytes_per_row < packed || bytes_per_row > std::numeric_limits<std::size_t>::max() / rows ||
      bytes_per_row * rows > size) {
    run_hook(release);
    return kMediaInvalidSize;
  }
  return std::make_shared<PixelBuffer>(PrivateTag{}, base, size, width, height, bytes_per_row, format,
                                       nullptr, std::move(release));
}

PixelBuffer::PixelBuffer(PrivateTag, std::uint8_t* base, std::size_t size, std::int32_t width,
                         std::int32_t height, std::size_t bytes_per_row, FourCC format,
                         std::unique_ptr<std::uint8_t[]> heap, ReleaseHook release)
    : base_(base),
      size_(size),
      width_(width),
      height_(height),
      bytes_per_row_(bytes_per_row),
      format_(format),
      heap_(std::move(heap)),
      release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() { run_hook(release_); }

// Never blocks: readers and writers have separate counters, and neither looks at the other.
MediaStatus PixelBuffer::lock_base_address(bool read_only) noexcept {
  (read_only ? read_locks_ : write_locks_).fetch_add(1, std::memory_order_acq_rel);
  return kMediaSuccess;
}

MediaStatus PixelBuffer::unlock_base_address(bool read_only) noexcept {
  auto& locks = read_only ? read_locks_ : write_locks_;
  std::uint32_t held = locks.load(std::memory_order_acquire);
  // A failed exchange reloads held, so the loop retries with the current count and stops at zero
  // rather than wrapping below it.
  while (held != 0) {
    if (locks.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return kMediaSuccess;
  }
  return kMediaNotLocked;
}

// The span leaves out row padding: at width 17 and stride 128 it covers 68 bytes. A row outside
// the picture gives an empty span.
std::span<std::uint8_t> PixelBuffer::row(std::int32_t y) noexcept {
  if (y < 0 || y >= height_) return {};
  return {base_ + static_cast<std::size_t>(y) * bytes_per_row_,
          static_cast<std::size_t>(width_) * kBytesPerPixel};
}

std::span<const std::uint8_t> PixelBuffer::row(std::int32_t y) const noexcept {
  if (y < 0 || y >= height_) return {};
  return {base_ + static_cast<std::size_t>(y) * bytes_per_row_,
          static_cast<std::size_t>(width_) * kBytesPerPixel};
}

}  // namespace kelmora::platform::media
