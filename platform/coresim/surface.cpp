/*
 * Shares frames between processes through one mapping, a 128-byte header followed by four pixel
 * buffers. The layout is written by create and checked by open before either hands out a Surface.
 * The producer takes a free buffer with acquire_back, draws, and makes it the front with publish;
 * a reader pins the front with lock_front and drops the pin when the Frame dies. Both sides meet
 * only in the header's atomics, without a lock.
 */
#include "platform/coresim/surface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelmora::platform::coresim {

// Processes on both ends read these fields at fixed offsets, so changing their order or width
// needs a new version number, which open compares. The last pin ends at byte 76, inside the 128
// bytes kept free before buffer 0.
struct Surface::Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::uint32_t buffer_count;
  std::uint64_t buffer_offset;
  std::uint64_t buffer_size;
  std::atomic<std::uint64_t> sequence;
  std::atomic<std::uint64_t> timestamp_us;
  std::atomic<std::uint32_t> front;
  std::atomic<std::uint32_t> pins[kBufferCount];
};
// An atomic built on a lock would keep that lock in each process's private memory, where it cannot
// exclude the other processes.
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

namespace {
constexpr std::uint32_t kMagic = 0x4653524b;
constexpr std::uint64_t kHeaderBytes = 128;
}  // namespace

error::Result<std::shared_ptr<Surface>> Surface::create(const std::string& name, std::uint32_t width,
                                                        std::uint32_t height) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return error::Error("surface size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range");
  }
  // Rounds each row up to 64 bytes: a width of 390 needs 1560 bytes and gets 1600.
  const std::uint32_t stride = (width * 4 + 63) & ~63u;
  // Needs 64 bits: at the 16384 limit a row is 65536 bytes, one buffer 1 GiB and all four 4 GiB.
  const std::uint64_t buffer_size = std::uint64_t{stride} * height;
  const std::uint64_t size = kHeaderBytes + buffer_size * kBufferCount;
  // With O_EXCL a name already in use is an error, so the failure paths below unlink only a name
  // this call made.
  fd::UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return error::system_error(errno, "create shared surface " + name);
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    // Kept because shm_unlink may overwrite errno before the error is built.
    int saved = errno;
    shm_unlink(name.c_str());
    return error::system_error(saved, "size shared surface " + name);
  }
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    int saved = errno;
    shm_unlink(name.c_str());
    return error::system_error(saved, "map shared surface " + name);
  }
  // Value initialization zeroes the sequence and the pins, which readers take as nothing published
  // and the producer as every buffer free.
  auto* h = new (mapping) Header{};
  h->magic = kMagic;
  h->version = 1;
  h->width = width;
  h->height = height;
  h->stride = stride;
  h->buffer_count = kBufferCount;
  h->buffer_offset = kHeaderBytes;
  h->buffer_size = buffer_size;
  return std::make_shared<Surface>(PrivateTag{}, name, std::move(fd), mapping, size, true);
}

error::Result<std::shared_ptr<Surface>> Surface::open(const std::string& name) {
  fd::UniqueFd fd(shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) return error::system_error(errno, "open shared surface " + name);
  struct stat st {};
  // The header must be wholly inside the object before its fields are read through the mapping.
  if (fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kHeaderBytes) {
    return error::Error("shared surface " + name + " is too small");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    return error::system_error(errno, "map shared surface " + name);
  }
  auto* h = static_cast<Header*>(mapping);
  if (h->magic != kMagic || h->version != 1 || h->buffer_count != kBufferCount ||
      h->buffer_offset + h->buffer_size * kBufferCount > size || std::uint64_t{h->stride} * h->height > h->buffer_size) {
    munmap(mapping, size);
    return error::Error("shared surface " + name + " has an unknown layout");
  }
  return std::make_shared<Surface>(PrivateTag{}, name, std::move(fd), mapping, size, false);
}

Surface::Surface(PrivateTag, std::string name, fd::UniqueFd fd, void* mapping, std::size_t size, bool owner)
    : name_(std::move(name)), fd_(std::move(fd)), mapping_(mapping), size_(size), owner_(owner) {}

Surface::~Surface() {
  munmap(mapping_, size_);
  remove_name();
}

// The exchange lets the unlink run once, whether called directly or from the destructor. A second
// one could remove a newer surface's name. Surfaces from open start with the flag false and leave
// the name alone.
void Surface::remove_name() {
  if (owner_.exchange(false)) shm_unlink(name_.c_str());
}

Surface::Header* Surface::header() const { return static_cast<Header*>(mapping_); }
std::uint8_t* Surface::buffer(std::uint32_t index) const {
  return static_cast<std::uint8_t*>(mapping_) + header()->buffer_offset + header()->buffer_size * index;
}
std::uint32_t Surface::width() const { return header()->width; }
std::uint32_t Surface::height() const { return header()->height; }
std::uint32_t Surface::stride() const { return header()->stride; }
std::uint64_t Surface::sequence() const { return header()->sequence.load(); }

// Nothing is reserved here: a second call before publish can return the same buffer, so there must
// be one producer. Before the first publish the front index 0 means nothing, and buffer 0 may be
// used. Later, with front 0 and buffer 1 pinned, the result is buffer 2.
std::optional<Surface::BackBuffer> Surface::acquire_back() {
  Header* h = header();
  const std::uint32_t front = h->front.load();
  const bool published = h->sequence.load() != 0;
  for (std::uint32_t i = 0; i < kBufferCount; ++i) {
    if (published && i == front) continue;
    if (h->pins[i].load() == 0) return BackBuffer{buffer(i), i};
  }
  return std::nullopt;
}

std::uint64_t Surface::publish(const BackBuffer& back, std::uint64_t timestamp_us) {
  Header* h = header();
  h->timestamp_us.store(timestamp_us);
  h->front.store(back.index);
  // Raised last, so that a reader who sees the first nonzero sequence also finds the front index
  // and time stamp set.
  return h->sequence.fetch_add(1) + 1;
}

std::optional<Surface::Frame> Surface::lock_front() const {
  Header* h = header();
  for (;;) {
    if (h->sequence.load() == 0) return std::nullopt;
    std::uint32_t index = h->front.load();
    h->pins[index].fetch_add(1);
    // The producer may publish another buffer between the load and the pin, and then draw into
    // this one. If the reader loaded 0 and the front is now 1, the pin on 0 is taken back and the
    // loop tries 1.
    if (h->front.load() != index) {
      h->pins[index].fetch_sub(1);
      continue;
    }
    Frame frame;
    // Shared ownership keeps the mapping, and with it the pixels and the pin count, alive until
    // the frame is gone.
    frame.surface_ = shared_from_this();
    frame.index_ = index;
    frame.pixels_ = buffer(index);
    frame.stride_ = h->stride;
    frame.width_ = h->width;
    frame.height_ = h->height;
    frame.sequence_ = h->sequence.load();
    frame.timestamp_us_ = h->timestamp_us.load();
    return frame;
  }
}

void Surface::unpin(std::uint32_t index) const { header()->pins[index].fetch_sub(1); }

// Moving the pointer leaves the source's surface_ null, so its destructor skips the unpin and one
// pin is dropped once.
Surface::Frame::Frame(Frame&& other) noexcept
    : surface_(std::move(other.surface_)),
      index_(other.index_),
      pixels_(other.pixels_),
      stride_(other.stride_),
      width_(other.width_),
      height_(other.height_),
      sequence_(other.sequence_),
      timestamp_us_(other.timestamp_us_) {}

Surface::Frame::~Frame() {
  if (surface_) surface_->unpin(index_);
}

}  // namespace kelmora::platform::coresim
