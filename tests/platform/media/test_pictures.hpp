/*
 * Allocates a pixel buffer and paints it with a pattern that depends on position and frame number,
 * giving encoder tests repeatable input.
 */
#pragma once
// Pictures with content for encoder tests: moving gradients and bars, so that frames differ.
#include <cstdint>
#include <memory>

#include "platform/media/pixel_buffer.hpp"

namespace kelmora::platform::media::testing {

inline void paint_test_pattern(PixelBuffer& buffer, int frame) {
  (void)buffer.lock_base_address(false);
  for (std::int32_t y = 0; y < buffer.height(); ++y) {
    auto row = buffer.row(y);
    for (std::int32_t x = 0; x < buffer.width(); ++x) {
      std::uint8_t* p = row.data() + static_cast<std::size_t>(x) * 4;
      // Bars are 32 pixels wide and move left by 8 each frame: x = 24 gives 24 / 32 = 0, a bar, at
      // frame 0 and 32 / 32 = 1, no bar, at frame 1.
      const bool bar = ((x + frame * 8) / 32) % 2 == 0;
      // The cast wraps at 256, so the gradient repeats across wide pictures.
      p[0] = static_cast<std::uint8_t>(x + frame);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = bar ? 220 : 30;
      p[3] = 255;
    }
  }
  (void)buffer.unlock_base_address(false);
}

inline std::shared_ptr<PixelBuffer> test_picture(std::int32_t width, std::int32_t height, int frame = 0,
                                                 FourCC format = kPixelFormatBGRA) {
  auto buffer = std::move(*PixelBuffer::create(width, height, format));
  paint_test_pattern(*buffer, frame);
  return buffer;
}

}  // namespace kelmora::platform::media::testing
