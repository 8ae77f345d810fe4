#include "platform/devicehost/frame_png.hpp"

#include <cairo.h>

#include <algorithm>

#include <memory>
#include <vector>

namespace kelmora::platform::devicehost {

error::Status write_frame_png(const coresim::Surface& surface, const std::filesystem::path& out) {
  auto frame = surface.lock_front();
  if (!frame) return error::Error("The device has not drawn a frame yet.");
  // Copy out of the shared buffer so the pin is short and the PNG is opaque.
  const int width = static_cast<int>(frame->width()), height = static_cast<int>(frame->height());
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    std::copy_n(frame->pixels() + static_cast<std::size_t>(y) * frame->stride(), static_cast<std::size_t>(width) * 4,
                pixels.data() + static_cast<std::size_t>(y) * stride);
  }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
      cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, width, height, stride),
      &cairo_surface_destroy);
  cairo_status_t status = cairo_surface_write_to_png(image.get(), out.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    return error::Error("Unable to write " + out.string() + ": " + cairo_status_to_string(status));
  }
  return {};
}

}  // namespace kelmora::platform::devicehost
