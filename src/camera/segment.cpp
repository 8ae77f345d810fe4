/*
 * Publishes camera frames to other processes through a named shared memory object made of a header
 * followed by one BGRA frame of fixed size. Pictures are stretched to that size, or a moving test
 * pattern is drawn, and both go through one routine that brackets the write with a sequence
 * counter, so a reader can detect a half-written frame. A mutex serialises the threads of this
 * process. Closing unmaps the memory and removes the name; later writes do nothing and the getters
 * for header fields return defaults.
 */
#include "camera/segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelmora::camera {
namespace {

// memcpy sets no alignment demand on the offset and stores the value in the host's byte order.
void put32(std::uint8_t* base, std::size_t at, std::uint32_t value) { std::memcpy(base + at, &value, 4); }
void put64(std::uint8_t* base, std::size_t at, std::uint64_t value) { std::memcpy(base + at, &value, 8); }
std::uint32_t get32(const std::uint8_t* base, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, base + at, 4);
  return value;
}

// atomic_ref needs a suitably aligned word; the mapping starts on a page boundary, so
// offset::sequence itself must keep that alignment.
std::atomic_ref<std::uint64_t> sequence_word(std::uint8_t* base) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + offset::sequence));
}

// Wall-clock time, so it can jump when the clock is set. Going through double limits the
// resolution to roughly a quarter of a microsecond; a time before the epoch gives 0.
std::uint64_t now_ns() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds * 1e9) : 0;
}

// Reads errno, so call it before any cleanup that could overwrite it.
std::string system_error(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string_view kind_word(KindCode kind) {
  switch (kind) {
    case KindCode::image: return "image";
    case KindCode::video: return "video";
    case KindCode::webcam: return "webcam";
    default: return "placeholder";
  }
}

// Nearest-neighbour lookup, rounded down, with each axis stretched on its own. For a source twice
// as wide as the segment, column 3 reads pixel 6, byte offset 24. Rounding down keeps every index
// below the source size, and the 64-bit product cannot overflow.
ScaleTables ScaleTables::make(std::uint32_t width, std::uint32_t height) {
  ScaleTables tables{width, height, std::vector<std::uint32_t>(kSegmentWidth), std::vector<std::uint32_t>(kSegmentHeight)};
  for (std::uint32_t x = 0; x < kSegmentWidth; ++x)
    tables.column_bytes[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / kSegmentWidth) * 4;
  for (std::uint32_t y = 0; y < kSegmentHeight; ++y)
    tables.rows[y] = static_cast<std::uint32_t>(std::uint64_t{y} * height / kSegmentHeight);
  return tables;
}

error::Result<std::unique_ptr<Segment>> Segment::create(const std::string& name, MirrorMode mirror) {
  ::shm_unlink(name.c_str());
  // Exclusive and private: an object that reappears under the name between the two calls is
  // someone else's and is not used.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error::Error(system_error("shm_open"));
  // A new object has length zero; touching its mapping before it is sized would raise SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0) {
    auto failure = system_error("ftruncate");
    ::close(fd);
    ::shm_unlink(name.c_str());
    return error::Error(std::move(failure));
  }
  void* mapping = ::mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The error text is taken before close can change errno. The mapping stays valid without the
  // descriptor.
  auto failure = mapping == MAP_FAILED ? system_error("mmap") : std::string();
  ::close(fd);
  if (mapping == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    return error::Error(std::move(failure));
  }
  auto* base = static_cast<std::uint8_t*>(mapping);
  std::memset(base, 0, kSegmentHeaderSize);
  std::memcpy(base + offset::magic, "KMCM", 4);
  put32(base, offset::version, 1);
  put32(base, offset::header_size, kSegmentHeaderSize);
  put32(base, offset::width, kSegmentWidth);
  put32(base, offset::height, kSegmentHeight);
  put32(base, offset::bytes_per_row, kSegmentBytesPerRow);
  put32(base, offset::pixel_format, kPixelFormatBGRA);
  put32(base, offset::mirror, static_cast<std::uint32_t>(mirror));
  return std::unique_ptr<Segment>(new Segment(name, base));
}

Segment::~Segment() { close(); }

// Safe to repeat: a null base_ marks the segment as closed. The lock waits for a frame being
// written, and processes that already mapped the object keep their memory after the name is gone.
void Segment::close() {
  std::lock_guard lock(mutex_);
  if (!base_) return;
  ::munmap(base_, kSegmentSize);
  base_ = nullptr;
  ::shm_unlink(name_.c_str());
}

bool Segment::mapped() const {
  std::lock_guard lock(mutex_);
  return base_ != nullptr;
}

// The caller holds mutex_ and has checked base_. Clearing the field first removes the rest of a
// longer old label, and copying at most kLabelField - 1 bytes leaves a terminating zero.
void Segment::set_metadata(KindCode kind, std::string_view label) {
  put32(base_, offset::source_kind, static_cast<std::uint32_t>(kind));
  if (label.empty()) label = kind_word(kind);
  std::memset(base_ + offset::label, 0, kLabelField);
  std::memcpy(base_ + offset::label, label.data(), std::min(label.size(), kLabelField - 1));
}

// The caller holds mutex_, so there is a single writer and a relaxed load is enough. The sequence
// is odd during the write and even afterwards, for example 4, 5, 6. A reader copies the frame
// between two reads of the sequence and keeps the copy only if both gave the same even number.
template <class Write>
void Segment::write_frame(KindCode kind, std::string_view label, Write&& write) {
  auto sequence = sequence_word(base_);
  const auto before = sequence.load(std::memory_order_relaxed);
  sequence.store(before + 1, std::memory_order_relaxed);
  // Keeps the pixel writes from becoming visible ahead of the odd number.
  std::atomic_thread_fence(std::memory_order_release);
  write(base_ + kSegmentHeaderSize);
  put64(base_, offset::timestamp, now_ns());
  set_metadata(kind, label);
  // The release store makes pixels, timestamp and metadata visible before the even number, so it
  // must stay after them.
  sequence.store(before + 2, std::memory_order_release);
  ++frames_;
}

// `pixels` must hold `height` rows spaced `bytes_per_row` apart. Null or empty input leaves the
// previous frame in place.
void Segment::publish_bgra(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                           std::size_t bytes_per_row, KindCode kind, std::string_view label) {
  if (!pixels || width == 0 || height == 0) return;
  std::lock_guard lock(mutex_);
  if (!base_) return;
  // The tables are reused until the source size changes.
  if (tables_.width != width || tables_.height != height) tables_ = ScaleTables::make(width, height);
  write_frame(kind, label, [&](std::uint8_t* out) {
    for (std::uint32_t y = 0; y < kSegmentHeight; ++y) {
      const std::uint8_t* row = pixels + std::size_t{tables_.rows[y]} * bytes_per_row;
      auto* target = reinterpret_cast<std::uint32_t*>(out + std::size_t{y} * kSegmentBytesPerRow);
      // With equal widths a whole row is copied at once; rows are still chosen through the table,
      // as the heights may differ. On a little-endian host alpha is the top byte, and it is forced
      // to opaque.
      if (width == kSegmentWidth) {
        std::memcpy(target, row, kSegmentBytesPerRow);
        for (std::uint32_t x = 0; x < kSegmentWidth; ++x) target[x] |= 0xFF000000u;
        continue;
      }
      for (std::uint32_t x = 0; x < kSegmentWidth; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + tables_.column_bytes[x], 4);
        target[x] = pixel | 0xFF000000u;
      }
    }
  });
}

void Segment::draw_placeholder(std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  if (!base_) return;
  // Dropping the high bits is harmless, since the colours below use only the low 8 bits of each
  // sum.
  const auto a = static_cast<std::uint32_t>(frame);
  write_frame(KindCode::placeholder, "placeholder", [&](std::uint8_t* out) {
    for (std::uint32_t y = 0; y < kSegmentHeight; ++y) {
      auto* target = reinterpret_cast<std::uint32_t*>(out + std::size_t{y} * kSegmentBytesPerRow);
      const std::uint32_t green = (3 * a + y) & 0xFF;
      const std::uint32_t band_shift = static_cast<std::uint32_t>(frame / 6);
      for (std::uint32_t x = 0; x < kSegmentWidth; ++x) {
        const std::uint32_t blue = (7 * a + x) & 0xFF;
        // Bands 80 pixels wide alternate between two reds and swap every 6 frames: columns 0 to 79
        // get 0xCC in frames 0 to 5 and 0xEC in frames 6 to 11.
        const std::uint32_t red = ((x / 80 + band_shift) % 2 == 0) ? 0xCC : 0xEC;
        target[x] = 0xFF000000u | (red << 16) | (green << 8) | blue;
      }
    }
  });
}

// Leaves the sequence alone, so a mode change does not count as a new frame.
void Segment::set_mirror(MirrorMode mode) {
  std::lock_guard lock(mutex_);
  if (base_) put32(base_, offset::mirror, static_cast<std::uint32_t>(mode));
}

MirrorMode Segment::mirror() const {
  std::lock_guard lock(mutex_);
  return base_ ? static_cast<MirrorMode>(get32(base_, offset::mirror)) : MirrorMode::automatic;
}

// Writers hold the same mutex for the whole write, so the value returned here is even; 0 means no
// frame yet or a closed segment.
std::uint64_t Segment::sequence() const {
  std::lock_guard lock(mutex_);
  return base_ ? sequence_word(base_).load(std::memory_order_acquire) : 0;
}

std::string Segment::label() const {
  std::lock_guard lock(mutex_);
  if (!base_) return {};
  const char* field = reinterpret_cast<const char*>(base_ + offset::label);
  // strnlen stops at the end of the field even if no zero byte is found there.
  return std::string(field, ::strnlen(field, kLabelField));
}

std::uint64_t Segment::frames() const {
  std::lock_guard lock(mutex_);
  // Counted in the object, not in shared memory, so the total survives close().
  return frames_;
}

}  // namespace kelmora::camera
