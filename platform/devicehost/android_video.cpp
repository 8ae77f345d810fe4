/*
 * Backs the emulator's display with a named shared-memory object that other processes can map.
 * create makes the object and fills the fixed part of the header; each frame then goes through
 * write_frame or repeat_frame, and both end in publish, which makes the frame visible by raising
 * the counter. The mapping may be smaller than the header or the frame, so each access checks
 * size_ first. The code assumes one writer per object, since the counter is raised with a plain
 * load and store.
 */
#include "platform/devicehost/android_video.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cerrno>
#include <cstring>

namespace kelmora::platform::devicehost::android {
namespace {

static_assert(std::endian::native == std::endian::little, "the header is written in host order");

// The three u32 fields that create copies in take bytes 0 to 11, so the counter sits at 12 and the
// 8-byte stamp at 16, ending at kHeaderSize (24). The mapping is page-aligned, which gives both
// the natural alignment std::atomic_ref requires; keep that if the layout changes.
constexpr std::size_t kCounterOffset = 12;
constexpr std::size_t kStampOffset = 16;

}  // namespace

std::string shared_video_name(std::uint16_t console_port) { return "videmulator" + std::to_string(console_port); }

error::Result<std::unique_ptr<SharedVideoWriter>> SharedVideoWriter::create(const std::string& name,
                                                                            const SharedVideoOptions& options) {
  // Widening to size_t before multiplying keeps a large frame from overflowing 32 bits. A 1080 ×
  // 2400 frame needs 24 + 1080 * 2400 * 4 = 10368024 bytes.
  const std::size_t frame_size = kHeaderSize + std::size_t{options.width} * options.height * 4;
  const std::size_t size = options.object_size.value_or(frame_size);
  const std::string shm_name = "/" + name;
  ::shm_unlink(shm_name.c_str());
  // With the name unlinked just before, O_EXCL guarantees a fresh object. A process still mapping
  // the old one keeps its own memory and isn't disturbed.
  fd::UniqueFd fd(::shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return error::system_error(errno, "create shared video " + name);
  // Growing the empty object fills it with zeros, which is where the initial counter and the black
  // pixels come from.
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    // errno is saved first because shm_unlink may overwrite it.
    const int code = errno;
    ::shm_unlink(shm_name.c_str());
    return error::system_error(code, "size shared video " + name);
  }
  // mmap rejects a length of zero, so an empty object gets a null mapping, which later size checks
  // keep from being used.
  void* mapping = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    const int code = errno;
    ::shm_unlink(shm_name.c_str());
    return error::system_error(code, "map shared video " + name);
  }
  auto writer = std::unique_ptr<SharedVideoWriter>(
      new SharedVideoWriter(name, std::move(fd), static_cast<std::uint8_t*>(mapping), size, options));
  if (size >= kHeaderSize) {
    const std::uint32_t fields[3] = {options.header_width.value_or(options.width),
                                     options.header_height.value_or(options.height), options.writer_field};
    std::memcpy(writer->mapping_, fields, sizeof fields);
  }
  return writer;
}

SharedVideoWriter::SharedVideoWriter(std::string name, fd::UniqueFd fd, std::uint8_t* mapping, std::size_t size,
                                     const SharedVideoOptions& options)
    : name_(std::move(name)), fd_(std::move(fd)), mapping_(mapping), size_(size), options_(options) {}

SharedVideoWriter::~SharedVideoWriter() {
  // Unlinking removes only the name; readers that have the object mapped keep their view until
  // they unmap it.
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  ::shm_unlink(("/" + name_).c_str());
}

std::uint32_t SharedVideoWriter::counter() const {
  if (size_ < kHeaderSize) return 0;
  // The acquire load pairs with the release store in publish: whoever sees a count also sees the
  // stamp and pixels written before it.
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping_ + kCounterOffset))
      .load(std::memory_order_acquire);
}

void SharedVideoWriter::write_frame(const std::uint8_t* pixels, std::size_t stride, std::uint64_t timestamp_us) {
  if (size_ <= kHeaderSize) return publish(timestamp_us);
  const std::size_t row = std::size_t{options_.width} * 4;
  std::uint8_t* out = mapping_ + kHeaderSize;
  std::size_t room = size_ - kHeaderSize;
  // Rows are packed without padding whatever the source stride, and room cuts the last one. With a
  // width of 10 (40-byte rows) and 100 bytes after the header, the copies are 40, 40 and 20 bytes,
  // then the loop stops.
  for (std::uint32_t y = 0; y < options_.height && room > 0; ++y) {
    const std::size_t n = std::min(row, room);
    std::memcpy(out, pixels + y * stride, n);
    out += n;
    room -= n;
  }
  publish(timestamp_us);
}

void SharedVideoWriter::repeat_frame(std::uint64_t timestamp_us) { publish(timestamp_us); }

void SharedVideoWriter::publish(std::uint64_t timestamp_us) {
  if (size_ < kHeaderSize) return;
  // Relaxed is enough here because the release store of the counter below orders the stamp before
  // it.
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + kStampOffset))
      .store(timestamp_us, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t> counter(*reinterpret_cast<std::uint32_t*>(mapping_ + kCounterOffset));
  // No other thread may publish at the same time, or an increment could be lost. The u32 wraps
  // from 4294967295 to 0, so readers should compare for change, not for greater. The wake uses the
  // shared futex form, without FUTEX_PRIVATE_FLAG, because waiters live in other processes.
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Readers may sleep on the counter word between their polls.
  ::syscall(SYS_futex, mapping_ + kCounterOffset, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace kelmora::platform::devicehost::android
