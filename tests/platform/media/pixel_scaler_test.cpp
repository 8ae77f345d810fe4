/*
 * Runs one flat picture through both scaling paths, a direct function and a transfer session, and
 * holds them to the same colour within a small tolerance. It also covers the buffer pool: a buffer
 * goes back to the pool when its last owner lets go, and stays usable if the pool goes first.
 */
#include "platform/media/pixel_scaler.hpp"

#include <gtest/gtest.h>

#include "platform/media/pixel_buffer_pool.hpp"

namespace kelmora::platform::media {
namespace {

// `row` spans width × 4 bytes without the stride padding, so stepping by 4 visits each pixel once.
// The bytes are written in blue, green, red, alpha order.
void fill(PixelBuffer& buffer, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  for (std::int32_t y = 0; y < buffer.height(); ++y) {
    auto row = buffer.row(y);
    for (std::size_t x = 0; x < row.size(); x += 4) {
      row[x] = b;
      row[x + 1] = g;
      row[x + 2] = r;
      row[x + 3] = 255;
    }
  }
}

TEST(PixelScaler, BothRoadsScaleAFlatPictureToTheSameColour) {
  auto source = *PixelBuffer::create(2560, 1600);
  fill(*source, 10, 120, 240);
  auto vimage = *PixelBuffer::create(1440, 900);
  auto transfer = *PixelBuffer::create(1440, 900);
  EXPECT_EQ(scale_argb8888(*source, *vimage), kMediaSuccess);
  auto session = std::move(*PixelTransferSession::create());
  EXPECT_EQ(session->transfer_image(*source, *transfer), kMediaSuccess);
  for (auto* out : {vimage.get(), transfer.get()}) {
    // Fixed-point filters may be a step or two off on a flat picture, never more.
    for (std::int32_t y : {0, 450, 899}) {
      auto row = out->row(y);
      // Columns 0 and 1439 and rows 0 and 899 are the outer edges, where a filter would reach
      // beyond the source.
      for (std::size_t x : {std::size_t{0}, std::size_t{700}, std::size_t{1439}}) {
        EXPECT_NEAR(row[x * 4 + 0], 10, 2);
        EXPECT_NEAR(row[x * 4 + 1], 120, 2);
        EXPECT_NEAR(row[x * 4 + 2], 240, 2);
      }
    }
  }
}

TEST(PixelScaler, RefusesMixedFormats) {
  auto source = *PixelBuffer::create(8, 8, kPixelFormatBGRA);
  auto destination = *PixelBuffer::create(4, 4, kPixelFormatRGBA);
  EXPECT_EQ(scale_argb8888(*source, *destination), kMediaInvalidPixelFormat);
}

TEST(PixelBufferPool, ReusesReturnedBuffersOfItsOwnKind) {
  auto pool = std::move(*PixelBufferPool::create(64, 32, kPixelFormatBGRA));
  EXPECT_TRUE(pool->matches(64, 32, kPixelFormatBGRA));
  EXPECT_FALSE(pool->matches(64, 32, kPixelFormatRGBA));
  // Kept for comparison of the address after the buffer has gone back to the pool; it is not
  // dereferenced.
  const PixelBuffer* first_address;
  {
    auto first = std::move(*pool->create_buffer());
    first_address = first.get();
    EXPECT_EQ(first->width(), 64);
    EXPECT_EQ(first->bytes_per_row(), 256u);
    EXPECT_EQ(pool->free_buffer_count(), 0u);
  }
  // Leaving the scope dropped the last owner, which moved the buffer to the free list, and the
  // next create_buffer takes it from there.
  EXPECT_EQ(pool->free_buffer_count(), 1u);
  auto again = std::move(*pool->create_buffer());
  EXPECT_EQ(again.get(), first_address);
  EXPECT_EQ(PixelBufferPool::create(0, 4, kPixelFormatBGRA).error(), kMediaInvalidSize);
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
  std::shared_ptr<PixelBuffer> survivor;
  {
    auto pool = std::move(*PixelBufferPool::create(16, 16, kPixelFormatBGRA));
    survivor = std::move(*pool->create_buffer());
  }
  survivor->row(15)[0] = 1;  // still valid memory; freed when `survivor` goes
  EXPECT_EQ(survivor->width(), 16);
}

}  // namespace
}  // namespace kelmora::platform::media
