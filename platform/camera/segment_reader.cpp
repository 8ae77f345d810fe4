/*
 * Maps a shared memory object read-only and copies whole frames out of it without locking out the
 * writer. The header is checked against the object's size once, in open; after that, reads are
 * guarded by the 64-bit counter at offset 32. A mapping outlives its name, so a reader can go on
 * seeing an old object, and comparing inodes tells the two apart.
 */
#include "platform/camera/segment_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kelmora::platform::camera {
namespace {

constexpr std::size_t kHeader = 4096;

std::uint32_t get32(const std::uint8_t* base, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, base + at, 4);
  return value;
}
std::uint64_t get64(const std::uint8_t* base, std::size_t at) {
  std::uint64_t value;
  std::memcpy(&value, base + at, 8);
  return value;
}
std::uint64_t load_sequence(const std::uint8_t* base) {
  // The acquire order keeps the frame copy from being read ahead of the counter. The cast only
  // satisfies atomic_ref; nothing is stored through it.
  return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(reinterpret_cast<const std::uint64_t*>(base + 32)))
      .load(std::memory_order_acquire);
}

}  // namespace

error::Result<std::unique_ptr<SegmentReader>> SegmentReader::open(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return error::Error("shm_open " + name + ": " + std::strerror(errno));
  struct stat info {};
  // Refusing shorter objects here lets the header fields be read before their values are checked.
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kHeader)) {
    ::close(fd);
    return error::Error("camera segment " + name + " is too small");
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return error::Error(std::string("mmap: ") + std::strerror(errno));
  const auto* base = static_cast<const std::uint8_t*>(mapping);
  // Widened before multiplying, so two 32-bit values cannot wrap. With a 4096-byte header, 5120
  // bytes a row and 720 rows, this needs 3690496 bytes.
  const std::uint64_t needed = get32(base, 8) + std::uint64_t{get32(base, 20)} * get32(base, 16);
  if (std::memcmp(base, "KMCM", 4) != 0 || get32(base, 4) != 1 || get32(base, 8) < 4096 || needed > size) {
    ::munmap(mapping, size);
    return error::Error("not a camera segment: " + name);
  }
  return std::unique_ptr<SegmentReader>(new SegmentReader(name, base, size, info.st_ino));
}

SegmentReader::~SegmentReader() { ::munmap(const_cast<std::uint8_t*>(base_), size_); }

std::uint64_t SegmentReader::sequence() const {
  for (;;) {
    const auto sequence = load_sequence(base_);
    // Zero is even too, so it is returned at once when no frame has been written.
    if (sequence % 2 == 0) return sequence;
    std::this_thread::yield();
  }
}

std::optional<SegmentFrame> SegmentReader::read(int attempts, int* retries) const {
  SegmentFrame frame;
  frame.width = get32(base_, 12);
  frame.height = get32(base_, 16);
  frame.bytes_per_row = get32(base_, 20);
  const std::size_t header = get32(base_, 8);
  // Sized once, so each retry copies into the same buffer.
  frame.pixels.resize(std::size_t{frame.bytes_per_row} * frame.height);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto before = load_sequence(base_);
    if (before == 0) return std::nullopt;
    if (before % 2 == 1) {
      // Adds to the caller's count without resetting it.
      if (retries) ++*retries;
      std::this_thread::yield();
      continue;
    }
    std::memcpy(frame.pixels.data(), base_ + header, frame.pixels.size());
    frame.kind = get32(base_, 28);
    frame.timestamp_ns = get64(base_, 40);
    frame.mirror = get32(base_, 48);
    const char* label = reinterpret_cast<const char*>(base_ + 56);
    // Stops at 240 bytes when the label has no terminator.
    frame.label.assign(label, ::strnlen(label, 240));
    // Keeps the copies above from drifting past the second load of the counter, which would let a
    // torn frame pass as whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    const auto after = std::atomic_ref<std::uint64_t>(
                           *const_cast<std::uint64_t*>(reinterpret_cast<const std::uint64_t*>(base_ + 32)))
                           .load(std::memory_order_relaxed);
    // If the counter went from 6 to 7 or 8 during the copy, the pixels may mix two frames, so the
    // copy is taken again.
    if (after == before) {
      frame.sequence = before;
      return frame;
    }
    if (retries) ++*retries;
  }
  return std::nullopt;
}

bool SegmentReader::current() const {
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info {};
  // A name that was removed and made again leads to another object, so the inode is compared with
  // the one kept by open.
  const bool same = ::fstat(fd, &info) == 0 && info.st_ino == inode_;
  ::close(fd);
  return same;
}

}  // namespace kelmora::platform::camera
