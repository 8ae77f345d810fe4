#pragma once
// One picture of 32-bit pixels (BGRA unless said otherwise), top row first.
//
// Two kinds of storage:
// - heap: made by `create`, zero-filled, each row padded to a multiple of 64 bytes;
// - outside memory: `wrap` lends a mapping owned elsewhere (a screen surface in shared memory)
//   together with a release hook, which runs exactly once, when the last reference goes.
//
// Buffers are shared by reference (`std::shared_ptr`): a frame source, the encoder's waiting
// slot and a submission may all hold the same picture. The size and format never change.
// Writers lock the base address for writing while they fill the buffer; readers lock it
// read-only. The lock is advisory (it counts lockers and checks that unlocks match).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error/result.hpp"
#include "platform/media/media_status.hpp"
#include "platform/media/pixel_format.hpp"

namespace kelmora::platform::media {

class PixelBuffer {
  struct PrivateTag {};

 public:
  using ReleaseHook = std::function<void()>;
  using Created = error::Result<std::shared_ptr<PixelBuffer>, MediaStatus>;

  //! Largest width or height accepted anywhere in the media layer.
  static constexpr std::int32_t kMaxDimension = 16384;
  static constexpr std::size_t kRowAlignment = 64;
  static constexpr std::size_t kBytesPerPixel = 4;

  //! A zero-filled heap buffer. Width and height 1..16384 (else kMediaInvalidSize); a format
  //! that is not 32 bits per pixel gives kMediaInvalidPixelFormat.
  static Created create(std::int32_t width, std::int32_t height, FourCC format = kPixelFormatBGRA);

  //! Lends `size` bytes at `base`, laid out with `bytes_per_row` (at least width × 4) for
  //! `height` rows, which must fit in `size`. `release` (may be empty) runs once when the last
  //! reference is dropped, also when wrapping fails.
  static Created wrap(std::uint8_t* base, std::size_t size, std::int32_t width, std::int32_t height,
                      std::size_t bytes_per_row, FourCC format, ReleaseHook release);

  //! Row stride for `width` pixels rounded up to 64 bytes; 0 when width is out of range.
  static std::size_t aligned_bytes_per_row(std::int32_t width) noexcept;

  PixelBuffer(PrivateTag, std::uint8_t* base, std::size_t size, std::int32_t width, std::int32_t height,
              std::size_t bytes_per_row, FourCC format, std::unique_ptr<std::uint8_t[]> heap,
              ReleaseHook release);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  std::int32_t width() const noexcept { return width_; }
  std::int32_t height() const noexcept { return height_; }
  std::size_t bytes_per_row() const noexcept { return bytes_per_row_; }
  FourCC pixel_format() const noexcept { return format_; }
  //! bytes_per_row × height: the bytes the picture spans.
  std::size_t data_size() const noexcept { return bytes_per_row_ * static_cast<std::size_t>(height_); }
  //! True when the bytes belong to an outside mapping (`wrap`).
  bool wraps_outside_memory() const noexcept { return !heap_; }

  //! Marks the base address in use; always succeeds for a live buffer.
  MediaStatus lock_base_address(bool read_only) noexcept;
  //! kMediaNotLocked when no lock of that kind is held.
  MediaStatus unlock_base_address(bool read_only) noexcept;

  std::uint8_t* base_address() noexcept { return base_; }
  const std::uint8_t* base_address() const noexcept { return base_; }
  //! Row `y` (0 is the top), `width × 4` bytes.
  std::span<std::uint8_t> row(std::int32_t y) noexcept;
  std::span<const std::uint8_t> row(std::int32_t y) const noexcept;

 private:
  std::uint8_t* base_;
  std::size_t size_;
  std::int32_t width_;
  std::int32_t height_;
  std::size_t bytes_per_row_;
  FourCC format_;
  std::unique_ptr<std::uint8_t[]> heap_;  //!< owner of heap storage; null for lent memory
  ReleaseHook release_;                   //!< runs once in the destructor (lent memory)
  std::atomic<std::uint32_t> read_locks_{0};
  std::atomic<std::uint32_t> write_locks_{0};
};

}  // namespace kelmora::platform::media
