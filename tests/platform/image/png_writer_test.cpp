/*
 * Encodes pictures made in memory and reads them back with libpng, so the writer is checked
 * against an independent decoder. Both pixel layouts run over the same shapes and thread counts,
 * and the decoded pixels are compared with the source: directly for opaque rows, through a
 * reference conversion for premultiplied ones. Two further tests bound the cost of splitting into
 * bands and check which inputs are refused.
 */
#include "platform/image/png_writer.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace kelmora::platform::image {
namespace {

struct Decoded {
  png_uint_32 width = 0, height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> rgba;  // straight
};

//! libpng's reading, which checks the chunk checksums and the zlib stream's own checksum.
std::optional<Decoded> decode(const std::vector<std::uint8_t>& png) {
  png_image image{};
  // libpng's simplified API wants a zeroed struct with the version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The alpha flag has to be taken here, while format still describes the file; the next line
  // replaces it with the format wanted for the output.
  Decoded out{image.width, image.height, (image.format & PNG_FORMAT_FLAG_ALPHA) != 0, {}};
  image.format = PNG_FORMAT_RGBA;
  // The size macro depends on the format, so it must come after the change to RGBA.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

//! A picture with runs, noise and every alpha class: opaque, clear and partly covered pixels.
std::vector<std::uint32_t> premultiplied_picture(std::size_t width, std::size_t height) {
  std::vector<std::uint32_t> pixels(width * height);
  // A fixed start value makes the picture the same on every run.
  std::uint32_t noise = 12345;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      // Every seventh row is fully clear. Elsewhere each fifth column takes an alpha from the
      // noise, where the lowest bit is set to keep it from being 0, and the rest is opaque.
      const std::uint32_t a = (y % 7 == 3) ? 0 : (x % 5 == 0 ? (noise >> 24) | 1 : 255);
      // Scaling by a / 255 keeps each channel at or below its alpha, as premultiplied pixels
      // require.
      const std::uint32_t r = (x * 255 / width) * a / 255, g = (y * 255 / height) * a / 255,
                          b = (x % 3 == 0 ? (noise >> 16) & 0xff : 40) * a / 255;
      pixels[y * width + x] = a << 24 | r << 16 | g << 8 | b;
    }
  return pixels;
}

//! Straight RGBA of a premultiplied pixel, rounded as the writer documents it.
void straight(std::uint32_t px, std::uint8_t* out) {
  const unsigned a = px >> 24;
  unsigned c[3] = {(px >> 16) & 0xff, (px >> 8) & 0xff, px & 0xff};
  for (int i = 0; i < 3; ++i) {
    // Clear pixels lose their colour, which also avoids dividing by zero. Otherwise half the alpha
    // is added to round to nearest: a channel of 100 at alpha 128 gives (25500 + 64) / 128 = 199.
    // The cap only matters for a channel above its alpha.
    if (a == 0) c[i] = 0;
    else if (a != 255) c[i] = std::min((c[i] * 255 + a / 2) / a, 255u);
    out[i] = static_cast<std::uint8_t>(c[i]);
  }
  out[3] = static_cast<std::uint8_t>(a);
}

struct Shape {
  std::size_t width, height;
  unsigned threads;
};

// Large enough to be split into several bands, with odd widths and a band count above what the
// rows allow; one row and one pixel.
const Shape kShapes[] = {{1031, 1200, 1}, {1031, 1200, 2}, {1031, 1200, 3}, {777, 2900, 4}, {3, 1, 4}, {1, 1, 2}};

TEST(PngWriterTest, OpaqueRowsDecodeToTheirRgbAcrossBands) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(::testing::Message() << shape.width << "x" << shape.height << " on " << shape.threads << " threads");
    // B, G, R, X with a fourth byte that must not show and a row padding that must be skipped.
    const std::size_t stride = shape.width * 4 + 8;
    // The filler stays in the 8 padding bytes of each row, so an encoder that ignored the stride
    // would shift pixels and fail the comparison.
    std::vector<std::uint8_t> bgrx(stride * shape.height, 0xee);
    for (std::size_t y = 0; y < shape.height; ++y)
      for (std::size_t x = 0; x < shape.width; ++x) {
        std::uint8_t* px = &bgrx[y * stride + x * 4];
        px[0] = static_cast<std::uint8_t>(x * 7 + y);
        px[1] = static_cast<std::uint8_t>(y / 3);
        px[2] = static_cast<std::uint8_t>((x / 64) * 50);
        px[3] = static_cast<std::uint8_t>(x);
      }
    auto png = encode_png({bgrx.data(), shape.width, shape.height, stride, PixelLayout::opaque_bgrx},
                          {.max_threads = shape.threads});
    ASSERT_TRUE(png);
    auto decoded = decode(*png);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->has_alpha);
    ASSERT_EQ(decoded->width, shape.width);
    ASSERT_EQ(decoded->height, shape.height);
    // Mismatches are counted and checked once, since an EXPECT per pixel could print over a
    // million failures for the largest shapes.
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < shape.height; ++y)
      for (std::size_t x = 0; x < shape.width; ++x) {
        const std::uint8_t* in = &bgrx[y * stride + x * 4];
        const std::uint8_t* out = &decoded->rgba[(y * shape.width + x) * 4];
        // The source is B, G, R and the decoded pixel R, G, B, so the outer channels swap; alpha
        // reads as 255 because the file has none.
        wrong += out[0] != in[2] || out[1] != in[1] || out[2] != in[0] || out[3] != 255;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PngWriterTest, PremultipliedRowsDecodeToStraightRgbaAcrossBands) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(::testing::Message() << shape.width << "x" << shape.height << " on " << shape.threads << " threads");
    const auto pixels = premultiplied_picture(shape.width, shape.height);
    // The pixels are 32-bit words handed over as bytes, so their order in memory is that of the
    // machine.
    auto png = encode_png({reinterpret_cast<const std::uint8_t*>(pixels.data()), shape.width, shape.height,
                           shape.width * 4, PixelLayout::premultiplied_argb32},
                          {.srgb_chunk = true, .max_threads = shape.threads});
    ASSERT_TRUE(png);
    auto decoded = decode(*png);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->has_alpha);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      std::uint8_t expected[4];
      straight(pixels[i], expected);
      wrong += std::memcmp(expected, &decoded->rgba[i * 4], 4) != 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PngWriterTest, ParallelBandsKeepTheFileSmall) {
  // A flat picture: several independently compressed bands cost little beside one band.
  const std::size_t width = 1500, height = 1500;
  std::vector<std::uint8_t> flat(width * height * 4, 0x40);
  auto one = encode_png({flat.data(), width, height, width * 4, PixelLayout::opaque_bgrx}, {.max_threads = 1});
  auto four = encode_png({flat.data(), width, height, width * 4, PixelLayout::opaque_bgrx}, {.max_threads = 4});
  ASSERT_TRUE(one && four);
  // Three more bands may add at most 1 KiB in total.
  EXPECT_LT(four->size(), one->size() + 1024);
  // One percent of the raw RGB size: 1500 * 1500 * 3 / 100 = 67500 bytes.
  EXPECT_LT(one->size(), width * height * 3 / 100);
}

// The buffer holds exactly 4 x 4 pixels of 4 bytes, so each call breaks a single rule: no data, no
// width, no height, and a stride of 12 where a row needs 16.
TEST(PngWriterTest, EmptyOrShortRowsAreRefused) {
  std::vector<std::uint8_t> pixels(64, 0);
  EXPECT_FALSE(encode_png({nullptr, 4, 4, 16, PixelLayout::opaque_bgrx}));
  EXPECT_FALSE(encode_png({pixels.data(), 0, 4, 16, PixelLayout::opaque_bgrx}));
  EXPECT_FALSE(encode_png({pixels.data(), 4, 0, 16, PixelLayout::opaque_bgrx}));
  EXPECT_FALSE(encode_png({pixels.data(), 4, 4, 12, PixelLayout::premultiplied_argb32}));
}

}  // namespace
}  // namespace kelmora::platform::image
