/*
 * Pins down the memory rules of pixel buffers, both for those that allocate their own rows and for
 * those that wrap memory owned elsewhere. The cases cover row padding, size and format limits, the
 * moment the release hook runs, and the pairing of locks with unlocks.
 */
#include "platform/media/pixel_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelmora::platform::media {
namespace {

TEST(PixelBuffer, HeapRowsArePaddedTo64BytesAndZeroed) {
  struct Case {
    std::int32_t width;
    std::size_t stride;
  };
  // A row needs width × 4 bytes, rounded up to a multiple of 64: 17 × 4 = 68 becomes 128 and 1179
  // × 4 = 4716 becomes 4736, while 16384 × 4 = 65536 already fits.
  for (const Case c : {Case{1, 64}, Case{16, 64}, Case{17, 128}, Case{1179, 4736}, Case{16384, 65536}}) {
    auto buffer = PixelBuffer::create(c.width, 3);
    ASSERT_TRUE(buffer.ok()) << c.width;
    EXPECT_EQ((*buffer)->bytes_per_row(), c.stride) << c.width;
    EXPECT_EQ((*buffer)->data_size(), c.stride * 3);
    EXPECT_EQ((*buffer)->pixel_format(), kPixelFormatBGRA);
    EXPECT_FALSE((*buffer)->wraps_outside_memory());
    EXPECT_EQ((*buffer)->row(2).size(), static_cast<std::size_t>(c.width) * 4);
    // Row 3 is one past the last of three rows and yields an empty span.
    EXPECT_EQ((*buffer)->row(3).size(), 0u);
    EXPECT_EQ((*buffer)->base_address()[c.stride * 3 - 1], 0);
  }
}

TEST(PixelBuffer, RefusesSizesAndFormatsOutOfRange) {
  EXPECT_EQ(PixelBuffer::create(0, 10).error(), kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::create(10, -1).error(), kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::create(16385, 10).error(), kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::create(10, 16385).error(), kMediaInvalidSize);
  EXPECT_EQ(PixelBuffer::create(10, 10, fourcc('4', '2', '0', 'v')).error(), kMediaInvalidPixelFormat);
  EXPECT_TRUE(PixelBuffer::create(10, 10, kPixelFormatRGBA).ok());
}

TEST(PixelBuffer, WrapLendsOutsideMemoryAndReleasesOnce) {
  std::vector<std::uint8_t> surface(100 * 8, 7);
  int releases = 0;
  {
    auto buffer = PixelBuffer::wrap(surface.data(), surface.size(), 20, 8, 100, kPixelFormatBGRA,
                                    [&] { ++releases; });
    ASSERT_TRUE(buffer.ok());
    auto copy = *buffer;
    EXPECT_TRUE(copy->wraps_outside_memory());
    EXPECT_EQ(copy->base_address(), surface.data());
    EXPECT_EQ(copy->bytes_per_row(), 100u);
    EXPECT_EQ(copy->row(1).data(), surface.data() + 100);
    // This drops one of two owners. `copy` still holds the buffer, so the hook waits until the
    // scope ends.
    buffer->reset();
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
}

// The hook belongs to wrap from the moment of the call. A caller must not release the memory
// itself after a refusal, or it would be released twice.
TEST(PixelBuffer, RefusedWrapStillRunsTheReleaseHook) {
  std::vector<std::uint8_t> surface(64 * 4);
  struct Case {
    std::uint8_t* base;
    std::size_t size;
    std::int32_t width, height;
    std::size_t stride;
    MediaStatus expected;
  };
  // In the second case 5 × 64 = 320 bytes exceed the 256 given; in the third 17 × 4 = 68 exceeds
  // the stride of 64.
  const Case cases[] = {
      {nullptr, 256, 16, 4, 64, kMediaInvalidArgument},
      {surface.data(), 256, 16, 5, 64, kMediaInvalidSize},           // rows beyond the mapping
      {surface.data(), 256, 17, 4, 64, kMediaInvalidSize},           // stride below width × 4
      {surface.data(), 256, 0, 4, 64, kMediaInvalidSize},
      {surface.data(), 256, 16, 16385, 64, kMediaInvalidSize},
      {surface.data(), SIZE_MAX, 16, 16384, SIZE_MAX / 2, kMediaInvalidSize},  // stride × rows overflows
  };
  for (const Case& c : cases) {
    int releases = 0;
    auto buffer = PixelBuffer::wrap(c.base, c.size, c.width, c.height, c.stride, kPixelFormatBGRA,
                                    [&] { ++releases; });
    ASSERT_FALSE(buffer.ok());
    EXPECT_EQ(buffer.error(), c.expected);
    EXPECT_EQ(releases, 1);
  }
}

TEST(PixelBuffer, UnlockMustMatchALock) {
  auto buffer = *PixelBuffer::create(4, 4);
  EXPECT_EQ(buffer->unlock_base_address(true), kMediaNotLocked);
  // The lock is taken with `false`, so unlocking with `true` is refused and leaves it held; the
  // matching unlock then succeeds once.
  EXPECT_EQ(buffer->lock_base_address(false), kMediaSuccess);
  EXPECT_EQ(buffer->unlock_base_address(true), kMediaNotLocked);
  EXPECT_EQ(buffer->unlock_base_address(false), kMediaSuccess);
  EXPECT_EQ(buffer->unlock_base_address(false), kMediaNotLocked);
}

}  // namespace
}  // namespace kelmora::platform::media
