#pragma once
// The camera segment: a POSIX shared-memory object of a 4096-byte header and one 1280x720 BGRA
// picture, written by the feeder and read by the camera library inside simulator apps. Every
// frame write is bracketed by two increments of the header's sequence (odd while writing), so a
// reader that sees the same even sequence before and after copying has an untorn frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::camera {

inline constexpr std::uint32_t kSegmentWidth = 1280;
inline constexpr std::uint32_t kSegmentHeight = 720;
inline constexpr std::uint32_t kSegmentBytesPerRow = kSegmentWidth * 4;
inline constexpr std::size_t kSegmentHeaderSize = 4096;
inline constexpr std::size_t kSegmentSize = kSegmentHeaderSize + std::size_t{kSegmentBytesPerRow} * kSegmentHeight;
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;
inline constexpr std::size_t kLabelField = 240;

//! Byte offsets of the header fields.
namespace offset {
inline constexpr std::size_t magic = 0, version = 4, header_size = 8, width = 12, height = 16, bytes_per_row = 20,
                             pixel_format = 24, source_kind = 28, sequence = 32, timestamp = 40, mirror = 48,
                             label = 56;
}

//! Source kind codes of the header.
enum class KindCode : std::uint32_t { none = 0, placeholder = 1, image = 2, video = 3, webcam = 4 };

//! 0 auto, 1 off, 2 on.
enum class MirrorMode : std::uint32_t { automatic = 0, off = 1, on = 2 };

//! The kind word written as the label when a frame's label is empty.
std::string_view kind_word(KindCode kind);

//! Nearest-sample index tables from a source of `width` x `height` onto the segment's picture.
struct ScaleTables {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> column_bytes;  //!< per segment column: source byte offset in a row
  std::vector<std::uint32_t> rows;          //!< per segment row: source row
  static ScaleTables make(std::uint32_t width, std::uint32_t height);
};

//! One mapped segment, created anew under its name and removed again by `close` (or the
//! destructor). Frame writes, metadata changes and the unmapping hold one lock, so a tear-down
//! never races a write.
class Segment {
 public:
  //! Removes any object under `name`, creates it exclusively (owner read-write only), sizes and
  //! maps it and writes the fixed header fields and `mirror`. The failing step and the system's
  //! text are in the error ("shm_open: ...").
  static error::Result<std::unique_ptr<Segment>> create(const std::string& name, MirrorMode mirror);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  //! Unmaps and removes the name; later writes do nothing.
  void close();
  bool mapped() const;
  const std::string& name() const { return name_; }

  //! Stretches the BGRA picture (`bytes_per_row` apart) onto the segment by nearest sampling,
  //! alpha forced to 255, and stamps kind, label and time. Nothing for an empty picture.
  void publish_bgra(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row,
                    KindCode kind, std::string_view label);
  //! The moving placeholder picture number `frame`.
  void draw_placeholder(std::uint64_t frame);

  void set_mirror(MirrorMode mode);
  MirrorMode mirror() const;
  std::uint64_t sequence() const;
  //! The label field's bytes up to the first NUL.
  std::string label() const;
  //! Frames written since the segment was made.
  std::uint64_t frames() const;

 private:
  Segment(std::string name, std::uint8_t* base) : name_(std::move(name)), base_(base) {}
  template <class Write>
  void write_frame(KindCode kind, std::string_view label, Write&& write);
  void set_metadata(KindCode kind, std::string_view label);

  std::string name_;
  std::uint8_t* base_ = nullptr;
  mutable std::mutex mutex_;
  ScaleTables tables_;
  std::uint64_t frames_ = 0;
};

}  // namespace kelmora::camera
