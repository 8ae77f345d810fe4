/*
 * Reads an emulator's display frames from a POSIX shared memory object that another process keeps
 * rewriting. A stream owns the mapping and its descriptor from opening to destruction. Each frame
 * is copied between two reads of the header and handed out only if size and sequence stayed the
 * same; otherwise the copy is tried again. Two remembered sequences steer this: the last one
 * delivered, which suppresses repeats, and the last one seen, which the futex wait compares
 * against. A caller therefore asks for a frame first and waits when there is none. The bridge
 * method finds the console port that names the object.
 */
#include "android/shared_video.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "android/bridge.hpp"

namespace kelmora::android {

using error::AppError;

namespace {

// Four 32-bit words and one 64-bit word, 4 × 4 + 8 bytes; the pixels follow directly.
constexpr std::size_t kHeaderSize = 24;
constexpr std::uint32_t kMaxSide = 8192;
// A frame of the greatest sides, 8192 × 8192 × 4 bytes, is exactly this size and still passes.
constexpr std::size_t kMaxFrameBytes = 256u * 1024u * 1024u;
constexpr int kCopyAttempts = 4;
constexpr std::uint32_t kMinEdgeLimit = 240;
constexpr std::uint32_t kMaxEdgeLimit = 4096;

// Putting the value together byte by byte works on any host byte order and needs no alignment.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32; }

//! width × height × 4 within the frame bound.
error::AppResult<std::size_t> bgra_bytes(std::uint32_t width, std::uint32_t height) {
  std::size_t bytes = 0;
  // The product is checked at both steps, since a wrapped size would pass the bounds below and let
  // the copy run past its buffer.
  if (__builtin_mul_overflow(std::size_t{width}, std::size_t{height}, &bytes) ||
      __builtin_mul_overflow(bytes, std::size_t{4}, &bytes))
    return AppError::native("Android shared video frame size overflowed.");
  if (bytes == 0 || bytes > kMaxFrameBytes)
    return AppError::native("Android shared video frame size was outside supported bounds.");
  return bytes;
}

std::uint32_t saturating_round(double value) {
  const double rounded = std::round(value);
  // Written as a negation so that NaN ends here too. Converting NaN or a value out of range to an
  // integer would be undefined.
  if (!(rounded > 0)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Clearing the lowest bit rounds down: 1081 becomes 1080. Raising to 2 first keeps a side of 1
// from becoming 0.
std::uint32_t even_at_least_two(std::uint32_t side) { return std::max<std::uint32_t>(side, 2) & ~std::uint32_t{1}; }

struct OutputSize {
  std::uint32_t width;
  std::uint32_t height;
};

// Shrinks both sides by one factor so that the longer meets the limit; it never enlarges to reach
// it. With limit 1000, 1080 × 2340 scales by about 0.427 to 462 × 1000. Without downscaling the
// limit is ignored, but sides are still made even.
OutputSize output_size(const AndroidSharedVideoHeader& header, bool downscale, std::uint32_t limit) {
  std::uint32_t width = std::max<std::uint32_t>(header.width, 2);
  std::uint32_t height = std::max<std::uint32_t>(header.height, 2);
  const std::uint32_t longer = std::max(width, height);
  if (downscale && longer > limit) {
    const double scale = static_cast<double>(limit) / longer;
    width = saturating_round(width * scale);
    height = saturating_round(height * scale);
  }
  return {even_at_least_two(width), even_at_least_two(height)};
}

//! Nearest neighbour: output pixel (j, i) is source pixel (j × width / out width, i × height /
//! out height), read straight from the mapping.
void copy_nearest(const std::uint8_t* source, const AndroidSharedVideoHeader& header, std::uint8_t* out,
                  OutputSize size) {
  // Byte offsets of the source columns are worked out once and reused for each row. From width 4
  // to width 2 they are 0 and 8. As j stays below the output width, the quotient stays below the
  // source width, so no read leaves the row.
  std::vector<std::size_t> columns(size.width);
  for (std::uint32_t j = 0; j < size.width; ++j)
    columns[j] = static_cast<std::size_t>(std::uint64_t{j} * header.width / size.width) * 4;
  const std::size_t source_row = std::size_t{header.width} * 4;
  for (std::uint32_t i = 0; i < size.height; ++i) {
    const std::uint8_t* row = source + static_cast<std::size_t>(std::uint64_t{i} * header.height / size.height) * source_row;
    for (std::uint32_t j = 0; j < size.width; ++j, out += 4) std::memcpy(out, row + columns[j], 4);
  }
}

std::string system_message(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace

// Takes over the mapping and the descriptor; the destructor releases both.
AndroidSharedVideoFrameStream::AndroidSharedVideoFrameStream(std::string name, const std::uint8_t* address,
                                                             std::size_t length, int fd)
    : name_(std::move(name)), address_(address), length_(length), fd_(fd) {}

// The source is left with a null address and descriptor -1, so its destructor releases nothing and
// the mapping has one owner.
AndroidSharedVideoFrameStream::AndroidSharedVideoFrameStream(AndroidSharedVideoFrameStream&& other) noexcept
    : name_(std::move(other.name_)),
      last_sequence_(std::exchange(other.last_sequence_, std::nullopt)),
      seen_sequence_(std::exchange(other.seen_sequence_, std::nullopt)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      after_copy_(std::move(other.after_copy_)) {}

AndroidSharedVideoFrameStream& AndroidSharedVideoFrameStream::operator=(AndroidSharedVideoFrameStream&& other) noexcept {
  if (this != &other) {
    // The old mapping and descriptor move into this temporary, which releases them at the end of
    // the block. The self-assignment test is needed because the move empties this object first.
    AndroidSharedVideoFrameStream gone(std::move(*this));
    name_ = std::move(other.name_);
    last_sequence_ = std::exchange(other.last_sequence_, std::nullopt);
    seen_sequence_ = std::exchange(other.seen_sequence_, std::nullopt);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
    fd_ = std::exchange(other.fd_, -1);
    after_copy_ = std::move(other.after_copy_);
  }
  return *this;
}

AndroidSharedVideoFrameStream::~AndroidSharedVideoFrameStream() {
  if (address_ != nullptr && length_ != 0) ::munmap(const_cast<std::uint8_t*>(address_), length_);
  if (fd_ >= 0) ::close(fd_);
}

error::AppResult<AndroidSharedVideoFrameStream> AndroidSharedVideoFrameStream::open(const std::string& name) {
  const std::string bare = name.starts_with('/') ? name.substr(1) : name;
  // A name without a leading slash is tried as given and then with one; a name that has the slash
  // is tried once.
  std::vector<std::string> candidates{name};
  if (!name.starts_with('/')) candidates.push_back("/" + name);
  std::optional<int> last_error;
  for (const std::string& candidate : candidates) {
    if (candidate.find('\0') != std::string::npos)
      return AppError::native("Android shared video handle contains a NUL byte.");
    // Read-only access is enough for a reader, and close-on-exec keeps the descriptor out of
    // programs started later.
    const int fd = ::shm_open(candidate.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno;
      // A failure of the system calls moves on to the next candidate, and the final message quotes
      // the latest error. An object that opens but has an unusable size ends the search instead.
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    if (info.st_size < 0) {
      ::close(fd);
      return AppError::native(fmt::format("Android emulator shared video `{}` reported an invalid size.", bare));
    }
    // Asks for the header and at least one byte of pixels. Whether a full frame fits depends on
    // the header's sides and is tested for each frame.
    if (static_cast<std::uint64_t>(info.st_size) < kHeaderSize + 1) {
      ::close(fd);
      return AppError::native(
          fmt::format("Android emulator shared video `{}` is smaller than the display header.", bare));
    }
    const auto length = static_cast<std::size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    // From here the stream owns the descriptor, so this path does not close it.
    return AndroidSharedVideoFrameStream(bare, static_cast<const std::uint8_t*>(mapping), length, fd);
  }
  return AppError::native(fmt::format(
      "Android emulator shared video `{}` is unavailable. Start the emulator through KelMora or launch it with "
      "`-share-vid`{}.",
      bare, last_error ? " (" + system_message(*last_error) + ")" : std::string()));
}

error::AppResult<AndroidSharedVideoHeader> AndroidSharedVideoFrameStream::read_header(const std::uint8_t* address,
                                                                                       std::size_t length) {
  // A moved-from stream has a null address, so asking it for a frame ends in this error and not in
  // a read through null.
  if (address == nullptr || length < kHeaderSize)
    return AppError::native("Android emulator shared video header is unavailable.");
  // The writer rewrites the header at any moment: one snapshot of it, then the fields.
  std::uint8_t bytes[kHeaderSize];
  std::memcpy(bytes, address, kHeaderSize);
  AndroidSharedVideoHeader header;
  header.width = le32(bytes);
  header.height = le32(bytes + 4);
  header.writer = le32(bytes + 8);
  header.sequence = le32(bytes + 12);
  header.frame_word = le64(bytes + 16);
  // The sides come from another process, so they are bounded before a size is computed from them.
  // A writer word of zero is refused with the same message.
  if (header.width == 0 || header.width > kMaxSide || header.height == 0 || header.height > kMaxSide ||
      header.writer == 0)
    return AppError::native(
        fmt::format("Android emulator shared video reported invalid dimensions {}x{}.", header.width, header.height));
  return header;
}

error::AppResult<std::optional<AndroidSharedVideoFrame>> AndroidSharedVideoFrameStream::next_frame(
    const AndroidSharedVideoFrameRequest& request) {
  // Requests outside the range are moved to its nearer end: 100 becomes 240 and 9000 becomes 4096.
  const std::uint32_t limit = std::clamp(request.longest_edge, kMinEdgeLimit, kMaxEdgeLimit);
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    auto before = read_header(address_, length_);
    if (!before.ok()) return std::move(before).error();
    // Stored before the repeat test, so that a wait after an empty answer sleeps on the sequence
    // just looked at.
    seen_sequence_ = before->sequence;
    if (last_sequence_ && *last_sequence_ == before->sequence) return std::optional<AndroidSharedVideoFrame>();
    auto source_bytes = bgra_bytes(before->width, before->height);
    if (!source_bytes.ok()) return std::move(source_bytes).error();
    // The subtraction cannot wrap, because reading the header has already refused a shorter
    // mapping. The test is repeated on each attempt, as the sides may have changed.
    if (length_ - kHeaderSize < *source_bytes)
      return AppError::native(fmt::format("Android emulator shared video `{}` is too small for {}x{} BGRA frames.",
                                          name_, before->width, before->height));
    const OutputSize size = output_size(*before, request.downscale, limit);
    auto output_bytes = bgra_bytes(size.width, size.height);
    if (!output_bytes.ok()) return std::move(output_bytes).error();

    // The header is read before the pixels and again after them.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint8_t* source = address_ + kHeaderSize;
    AndroidSharedVideoFrame frame;
    // Output sides are even, so a source with an odd side takes the scaling path even without
    // downscaling.
    if (size.width == before->width && size.height == before->height) {
      // Filled by the copy itself: no zeroing pass over the whole frame first.
      frame.pixels.assign(source, source + *source_bytes);
    } else {
      frame.pixels.resize(*output_bytes);
      copy_nearest(source, *before, frame.pixels.data(), size);
    }
    // An optional hook that runs between the copy and the second header read, the moment at which
    // a change must be noticed.
    if (after_copy_) after_copy_();
    std::atomic_thread_fence(std::memory_order_acquire);

    auto after = read_header(address_, length_);
    if (!after.ok()) return std::move(after).error();
    // The same sequence and sides on both reads mark the copy as whole. The delivered sequence
    // advances only here, so a torn frame is not mistaken for one already handed out.
    if (after->width == before->width && after->height == before->height && after->sequence == before->sequence) {
      last_sequence_ = before->sequence;
      frame.frame_word = before->frame_word;
      frame.width = size.width;
      frame.height = size.height;
      return std::optional<AndroidSharedVideoFrame>(std::move(frame));
    }
    // Torn: a wait sleeps until something newer than what the writer has reached meanwhile.
    seen_sequence_ = after->sequence;
  }
  // When all attempts were torn, the answer is the same as for no new frame. The delivered
  // sequence is unchanged, so a later call tries again.
  return std::optional<AndroidSharedVideoFrame>();
}

bool AndroidSharedVideoFrameStream::wait_for_new_frame(std::chrono::steady_clock::time_point until) const {
  if (address_ == nullptr || length_ < kHeaderSize) return false;
  // The counter is the header's fourth little-endian word, 4-byte aligned in the page-aligned
  // mapping; the futex is keyed on the shared object, so another process's wake reaches it.
  auto* word = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(address_ + 12));
  for (;;) {
    const std::uint32_t now_seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // With no sequence seen yet there is nothing to compare, so the caller is told at once to look
    // for a frame.
    if (!seen_sequence_ || now_seen != *seen_sequence_) return true;
    // The futex timeout is relative, so the remainder is computed again after each wake-up and
    // early wake-ups do not stretch the wait. 1.5 seconds left become 1 second and 500000000
    // nanoseconds.
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // The kernel sleeps only if the word still holds the value just loaded, so a frame arriving
    // between load and call gives EAGAIN and is not missed. That error, an interruption and a
    // timeout all go round the loop, where the sequence is compared before the time and a frame
    // arriving at the deadline still counts.
    if (::syscall(SYS_futex, word, FUTEX_WAIT, now_seen, &timeout, nullptr, 0) != 0 && errno != EAGAIN &&
        errno != EINTR && errno != ETIMEDOUT)
      return false;  // a futex this kernel refuses: the caller's fixed schedule still holds
  }
}

error::AppResult<AndroidSharedVideoFrameStream> AndroidBridge::shared_video_frame_stream(const std::string& id) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  std::optional<std::uint16_t> port;
  // The port of a resolved serial comes first; without one, the port planned for the AVD is used.
  if (auto serial = resolve_serial(*avd); serial.ok()) port = console_port_from_serial(*serial);
  if (!port) {
    auto planned = console_port_for_avd(*avd);
    if (!planned.ok()) return std::move(planned).error();
    port = *planned;
  }
  // The object is named after the console port, so port 5554 gives videmulator5554.
  return AndroidSharedVideoFrameStream::open("videmulator" + std::to_string(*port));
}

}  // namespace kelmora::android
