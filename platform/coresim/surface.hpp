#pragma once
// A screen surface, the simulated IOSurface: BGRA pixels in POSIX shared memory with one
// producer (the device host) and any number of readers in any process, never torn.
//
// Mapping layout (host byte order, little-endian here):
//   0   u32 magic "KSRF" (0x4653524b)   4 u32 version (1)
//   8   u32 width   12 u32 height   16 u32 stride (bytes per row: width * 4 rounded up to 64)
//   20  u32 buffer count (4)   24 u64 offset of buffer 0   32 u64 bytes per buffer
//   40  atomic u64 sequence (frames published; 0 before the first)
//   48  atomic u64 time stamp of the front frame (CLOCK_MONOTONIC microseconds)
//   56  atomic u32 front buffer index   60..75 atomic u32 reader pins, one per buffer
//   buffers follow at the stated offset (128), 64-byte aligned.
// The producer draws into a buffer that is neither the front nor pinned and then publishes it
// (front index, time stamp, sequence). A reader pins the front buffer before reading and
// unpins after; the producer never writes a pinned buffer, so what a reader sees while pinned
// is one whole frame. With four buffers the producer finds one free while readers hold up to
// two older frames besides the front; when they hold more it skips the frame and draws again
// once one is released.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::platform::coresim {

class Surface : public std::enable_shared_from_this<Surface> {
  struct PrivateTag {};

 public:
  static constexpr std::uint32_t kBufferCount = 4;

  //! A new surface under the shared-memory name `name` ("/kelmora-…"); the creator removes the
  //! name when the surface is destroyed. Buffers start black, nothing published.
  static error::Result<std::shared_ptr<Surface>> create(const std::string& name, std::uint32_t width,
                                                        std::uint32_t height);
  //! Maps an existing surface by name (read and pin access).
  static error::Result<std::shared_ptr<Surface>> open(const std::string& name);

  Surface(PrivateTag, std::string name, fd::UniqueFd fd, void* mapping, std::size_t size, bool owner);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  const std::string& name() const { return name_; }
  //! Removes the shared-memory name now (creator only; once). Mappings stay valid; nobody can
  //! open the surface by name any more.
  void remove_name();
  //! The shared-memory descriptor (owned by the surface).
  int fd() const { return fd_.get(); }
  std::size_t mapping_size() const { return size_; }
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t stride() const;
  std::uint64_t sequence() const;

  // Producer.
  struct BackBuffer {
    std::uint8_t* pixels = nullptr;
    std::uint32_t index = 0;
  };
  //! A buffer to draw the next frame into, or none when every other buffer is pinned.
  std::optional<BackBuffer> acquire_back();
  //! Makes `buffer` the front frame; returns the new sequence number.
  std::uint64_t publish(const BackBuffer& buffer, std::uint64_t timestamp_us);

  // Readers.
  class Frame {
   public:
    Frame(Frame&& other) noexcept;
    Frame& operator=(Frame&&) = delete;
    ~Frame();
    const std::uint8_t* pixels() const { return pixels_; }
    std::uint32_t stride() const { return stride_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t sequence() const { return sequence_; }
    std::uint64_t timestamp_us() const { return timestamp_us_; }

   private:
    friend class Surface;
    Frame() = default;
    std::shared_ptr<const Surface> surface_;
    std::uint32_t index_ = 0;
    const std::uint8_t* pixels_ = nullptr;
    std::uint32_t stride_ = 0, width_ = 0, height_ = 0;
    std::uint64_t sequence_ = 0, timestamp_us_ = 0;
  };
  //! The newest published frame, pinned while the returned value lives; none before the first.
  std::optional<Frame> lock_front() const;

 private:
  struct Header;
  Header* header() const;
  std::uint8_t* buffer(std::uint32_t index) const;
  void unpin(std::uint32_t index) const;

  std::string name_;
  fd::UniqueFd fd_;
  void* mapping_;
  std::size_t size_;
  std::atomic<bool> owner_;
};

}  // namespace kelmora::platform::coresim
