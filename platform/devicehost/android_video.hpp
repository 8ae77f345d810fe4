#pragma once
// The emulator's shared display memory: the POSIX shared-memory object "videmulator<console
// port>", 24 header bytes (little-endian u32 width, u32 height, u32 writer field = the refresh
// rate, u32 frame counter, u64 time stamp in CLOCK_MONOTONIC microseconds) and then width ×
// height BGRA pixels, rows top to bottom without padding. The size is set once; frames are
// written without a lock: pixels first, then the time stamp, then the counter (a release
// store, then a futex wake on its word), so a reader that sees counter N finds at least frame
// N's pixels. The name is removed
// when the writer goes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::platform::devicehost::android {

//! "videmulator<port>"
std::string shared_video_name(std::uint16_t console_port);

struct SharedVideoOptions {
  std::uint32_t width = 0;  //!< the frame's pixels
  std::uint32_t height = 0;
  std::uint32_t writer_field = 60;
  // Fault switches: what the header claims instead of the real size, and an object smaller
  // than the frame (the pixels are cut to what fits).
  std::optional<std::uint32_t> header_width = std::nullopt, header_height = std::nullopt;
  std::optional<std::size_t> object_size = std::nullopt;
};

class SharedVideoWriter {
 public:
  static constexpr std::size_t kHeaderSize = 24;

  //! Creates the object (replacing one a crashed emulator left under the name); the header
  //! carries counter 0 and the pixels are black until the first frame.
  static error::Result<std::unique_ptr<SharedVideoWriter>> create(const std::string& name,
                                                                  const SharedVideoOptions& options);
  ~SharedVideoWriter();
  SharedVideoWriter(const SharedVideoWriter&) = delete;
  SharedVideoWriter& operator=(const SharedVideoWriter&) = delete;

  const std::string& name() const { return name_; }
  std::size_t size() const { return size_; }
  std::uint32_t counter() const;
  //! Copies the rows of a frame of the writer's size (`stride` bytes apart), then stamps and
  //! counts it.
  void write_frame(const std::uint8_t* pixels, std::size_t stride, std::uint64_t timestamp_us);
  //! Counts a new frame whose pixels are those already in place.
  void repeat_frame(std::uint64_t timestamp_us);

 private:
  SharedVideoWriter(std::string name, fd::UniqueFd fd, std::uint8_t* mapping, std::size_t size,
                    const SharedVideoOptions& options);
  void publish(std::uint64_t timestamp_us);

  std::string name_;
  fd::UniqueFd fd_;
  std::uint8_t* mapping_;
  std::size_t size_;
  SharedVideoOptions options_;
};

}  // namespace kelmora::platform::devicehost::android
