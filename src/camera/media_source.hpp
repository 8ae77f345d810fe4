#pragma once
// Still images and videos decoded to BGRA pictures by the project's media library, behind a
// small interface (nothing of the library shows here).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::camera {

struct BgraPicture {
  std::uint32_t width = 0, height = 0;
  std::size_t bytes_per_row = 0;
  std::vector<std::uint8_t> pixels;
};

//! The file at `path` decoded as one picture, colour premultiplied by its alpha.
error::Result<BgraPicture> decode_image(const std::string& path);

//! The URI of a video argument: a text with a scheme is used as it is; else an existing file's
//! URI; none otherwise.
std::optional<std::string> video_uri(const std::string& argument);

//! One pass over the first video stream of a media URI, frame by frame.
class VideoReader {
 public:
  //! Fails when the media cannot be opened or has no video stream.
  static error::Result<std::unique_ptr<VideoReader>> open(const std::string& uri);
  virtual ~VideoReader() = default;
  //! The next frame (none at the end of the stream, on a read error, or when nothing came
  //! within `wait`; `ended()` tells the first two apart from the last).
  virtual std::optional<BgraPicture> next(std::chrono::milliseconds wait) = 0;
  virtual bool ended() const = 0;
};

}  // namespace kelmora::camera
