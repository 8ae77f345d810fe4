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
#include "fd/unique_fd.hpp"

namespace kelmora::camera {

struct BgraPicture {
  std::uint32_t width = 0, height = 0;
  std::size_t bytes_per_row = 0;
  std::vector<std::uint8_t> pixels;
};

//! A local media file held open, and the URI through which the media library reads that same
//! file (not whatever the path names by then).
struct MediaFile {
  fd::UniqueFd file;
  std::string uri;
};

//! Opens `path` for reading without waiting (a FIFO or a device never blocks the caller) and
//! keeps it only when it is a regular file.
error::Result<MediaFile> open_media_file(const std::string& path);

//! The local path a file source argument names: an absolute path as it is, the path of a
//! "file://" URI; none for other text.
std::optional<std::string> local_media_path(const std::string& argument);

//! The first picture of the regular file at `path` (a still image or a video's first frame),
//! decoded within 10 s; colour not premultiplied.
error::Result<BgraPicture> first_picture(const std::string& path);

//! The file at `path` decoded as one picture, colour premultiplied by its alpha.
error::Result<BgraPicture> decode_image(const std::string& path);

//! What a video loop reads: a local file held open for as long as the loop runs, or a network
//! URI (no file).
struct VideoInput {
  std::string uri;
  fd::UniqueFd file;
};

//! The input of a video argument: a local path or "file://" URI naming a regular file (opened
//! here); else a text with another scheme as it is; none otherwise.
std::optional<VideoInput> video_input(const std::string& argument);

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
