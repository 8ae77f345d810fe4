#pragma once
// The reading side of the camera segment, as the camera library inside an app does it: maps the
// named object read-only and copies whole frames under the sequence rule (an odd sequence, or
// one that changed while copying, means a frame was being written: try again).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::platform::camera {

struct SegmentFrame {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ns = 0;
  std::uint32_t kind = 0;
  std::uint32_t mirror = 0;
  std::string label;
  std::uint32_t width = 0, height = 0, bytes_per_row = 0;
  std::vector<std::uint8_t> pixels;  //!< height rows of bytes_per_row, BGRA
};

class SegmentReader {
 public:
  //! Maps the object `name`; fails when it is missing or is not a camera segment (magic,
  //! version, size).
  static error::Result<std::unique_ptr<SegmentReader>> open(const std::string& name);
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  //! The current even sequence (spinning past a write in progress).
  std::uint64_t sequence() const;
  //! A whole frame, or none when no frame has been written yet or the writer kept the
  //! sequence moving for every one of `attempts` tries. `retries` counts the torn copies seen.
  std::optional<SegmentFrame> read(int attempts = 64, int* retries = nullptr) const;
  //! Whether the name still leads to this mapping (a new start makes a new object).
  bool current() const;

 private:
  SegmentReader(std::string name, const std::uint8_t* base, std::size_t size, unsigned long inode)
      : name_(std::move(name)), base_(base), size_(size), inode_(inode) {}
  std::string name_;
  const std::uint8_t* base_;
  std::size_t size_;
  unsigned long inode_;
};

}  // namespace kelmora::platform::camera
