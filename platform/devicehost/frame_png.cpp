#include "platform/devicehost/frame_png.hpp"

#include <cstdio>
#include <memory>

#include "platform/image/png_writer.hpp"

namespace kelmora::platform::devicehost {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

error::Status write_frame_png(const coresim::Surface& surface, const std::filesystem::path& out) {
  // The PNG is opaque RGB, encoded straight from the pinned front buffer: a frame copy would
  // cost more than the encoding holds the pin (the producer draws into the other buffers).
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(out.c_str(), "wb"));
  if (!file) return error::Error("Unable to write " + out.string() + ": the file does not open");
  auto frame = surface.lock_front();
  if (!frame) return error::Error("The device has not drawn a frame yet.");
  auto png = image::encode_png({.data = frame->pixels(),
                                .width = frame->width(),
                                .height = frame->height(),
                                .stride = frame->stride(),
                                .layout = image::PixelLayout::opaque_bgrx});
  frame.reset();
  if (!png) return error::Error("Unable to write " + out.string() + ": the PNG encoder failed");
  if (std::fwrite(png->data(), 1, png->size(), file.get()) != png->size() || std::fflush(file.get()) != 0)
    return error::Error("Unable to write " + out.string() + ": the disk refused it");
  return {};
}

}  // namespace kelmora::platform::devicehost
