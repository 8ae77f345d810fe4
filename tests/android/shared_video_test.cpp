// The emulator's shared video read from shared-memory objects this test writes: opening and its
// failures (no descriptor or mapping left behind), the header checks, the delivered sizes and
// pixels, and the torn-copy retry.
#include "android/shared_video.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/result_matchers.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;

std::string unique_name(const std::string& what) {
  // The process id keeps parallel test runs apart and the counter the objects within one run; a
  // clash would make the exclusive creation below fail.
  static int next = 0;
  return "kelmora-svtest-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-" + what;
}

// Shifting out one byte at a time gives little-endian order on any host and needs no alignment:
// 0xA1B2C3D4 is stored as D4 C3 B2 A1.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A shared-memory object written as the emulator writes it; removed with the test.
class ShmObject {
 public:
  // The checks are EXPECTs because a constructor cannot use ASSERT, which returns from the
  // function. After a failure `data_` stays null, and the members that write must not be called.
  ShmObject(const std::string& what, std::size_t size) : name_(unique_name(what)), size_(size) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name_;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // A mapping of length zero is refused by the system, so it is not attempted. The mapping stays
    // valid after the descriptor is closed, which keeps this object out of the descriptor counts.
    void* data = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data != MAP_FAILED) data_ = static_cast<std::uint8_t*>(data);
  }
  //! An object holding one `width` × `height` frame behind its header.
  static ShmObject frame(const std::string& what, std::uint32_t width, std::uint32_t height) {
    // 24 header bytes plus 4 for each pixel; a 4 × 2 frame takes 56. The width is widened first so
    // that the product is not computed in 32 bits.
    ShmObject object(what, 24 + std::size_t{width} * height * 4);
    object.header(width, height, 60, 1, 0x1122334455667788u);
    return object;
  }
  // Taking over the pointer and leaving null behind keeps the source's destructor from unmapping
  // memory the new object still uses.
  ShmObject(ShmObject&& other) noexcept
      : name_(std::move(other.name_)), size_(other.size_), data_(std::exchange(other.data_, nullptr)) {}
  ~ShmObject() {
    if (data_) ::munmap(data_, size_);
    if (!name_.empty()) ::shm_unlink(("/" + name_).c_str());
  }

  const std::string& name() const { return name_; }
  std::uint8_t* data() { return data_; }

  // Lays out the 24 bytes: four 32-bit fields at 0, 4, 8 and 12 and the 64-bit word at 16. The
  // pixels begin directly behind, at 24.
  void header(std::uint32_t width, std::uint32_t height, std::uint32_t writer, std::uint32_t sequence,
              std::uint64_t word) {
    put32(data_, width);
    put32(data_ + 4, height);
    put32(data_ + 8, writer);
    put32(data_ + 12, sequence);
    put64(data_ + 16, word);
  }
  std::uint32_t sequence() const {
    std::uint32_t value = 0;
    // Goes from the highest byte down to the lowest, the reverse of how `put32` stored them.
    for (int i = 3; i >= 0; --i) value = value << 8 | data_[12 + i];
    return value;
  }
  void set_sequence(std::uint32_t sequence) { put32(data_ + 12, sequence); }
  void bump() { set_sequence(sequence() + 1); }
  //! Each pixel holds its own index (y × width + x), little-endian.
  void number_pixels(std::uint32_t width, std::uint32_t height) {
    // The object must have been made for at least this many pixels, as nothing here checks the
    // size. Distinct values let a test tell from a delivered pixel exactly where it was read.
    for (std::uint32_t i = 0; i < width * height; ++i) put32(data_ + 24 + std::size_t{i} * 4, i);
  }

 private:
  std::string name_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

std::size_t open_descriptors() {
  // The iteration holds a descriptor of its own and counts it too. That happens in every call, so
  // results may be compared with each other but not read as an exact number.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

//! Whether a reader's mapping of the object is in place (this test's own are writable).
bool mapped(const std::string& name) {
  // Linux lists a mapped shared-memory object under /dev/shm. The object must not be unlinked yet,
  // because the line would then end in " (deleted)" and no longer match.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with("/dev/shm/" + name) && line.find(" r--s ") != std::string::npos) return true;
  return false;
}

// With `downscale` off the limit is ignored, so its 0 has no effect.
AndroidSharedVideoFrameRequest full_size() { return {.downscale = false, .longest_edge = 0}; }

TEST(AndroidSharedVideoOpen, FailuresNameTheObjectAndLeaveNothingOpen) {
  const std::string missing = unique_name("missing");
  // One object is shorter than the 24-byte header, the other is exactly that long and so has no
  // room for even one pixel byte. Both must be refused.
  ShmObject twenty("twenty", 20), header_only("header", 24);
  // Taken once the objects exist, so that only descriptors left by the failing calls could change
  // the count.
  const std::size_t descriptors = open_descriptors();

  EXPECT_THAT(AndroidSharedVideoFrameStream::open(missing),
              HasError(AppError::Kind::Native,
                       "Android emulator shared video `" + missing +
                           "` is unavailable. Start the emulator through KelMora or launch it with `-share-vid` (" +
                           std::error_code(ENOENT, std::system_category()).message() + ")."));
  for (const ShmObject* small : {&twenty, &header_only})
    EXPECT_THAT(AndroidSharedVideoFrameStream::open(small->name()),
                HasError(AppError::Kind::Native, "Android emulator shared video `" + small->name() +
                                                     "` is smaller than the display header."));
  // The explicit length keeps the NUL and what follows it. Passed on as a C string, the name would
  // end at "video" and could open a different object.
  EXPECT_THAT(AndroidSharedVideoFrameStream::open(std::string("video\0port", 10)),
              HasError(AppError::Kind::Native, "Android shared video handle contains a NUL byte."));
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_FALSE(mapped(twenty.name()) || mapped(header_only.name()));
}

TEST(AndroidSharedVideoOpen, MapsUnderEitherSpellingAndReleasesOnceWhenMoved) {
  ShmObject object = ShmObject::frame("open", 4, 2);
  const std::size_t descriptors = open_descriptors();
  for (const std::string& name : {object.name(), "/" + object.name()}) {
    SCOPED_TRACE(name);
    auto opened = AndroidSharedVideoFrameStream::open(name);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(opened->name(), object.name());
    EXPECT_TRUE(mapped(object.name()));
    {
      // The mapping passes from `opened` to `moved` and on to `again`. Each of the three is
      // destroyed, but only the last owner may release it; a second unmapping could hit memory
      // that has since been reused.
      AndroidSharedVideoFrameStream moved(std::move(*opened));
      auto frame = moved.next_frame(full_size());
      ASSERT_THAT(frame, IsOk());
      EXPECT_TRUE(frame->has_value());
      AndroidSharedVideoFrameStream again = std::move(moved);
      EXPECT_TRUE(mapped(object.name()));
    }
    // `opened` is still alive here, so the mapping is gone because its new owner ended, and the
    // emptied source holds nothing.
    EXPECT_FALSE(mapped(object.name()));
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  // 25 bytes are enough to open; the header then decides.
  ShmObject smallest("smallest", 25);
  // The fresh object is all zero, hence its header is invalid, and opening succeeds nevertheless:
  // open checks the size alone, and the header is judged when a frame is read.
  EXPECT_THAT(AndroidSharedVideoFrameStream::open(smallest.name()), IsOk());
}

TEST(AndroidSharedVideoHeader, FieldsAreLittleEndianAtAnyAlignment) {
  std::uint8_t bytes[25] = {};
  // Starting one byte into the buffer puts the fields off their natural alignment, so reading them
  // through a cast pointer would be undefined. The buffer has 25 bytes to leave 24 behind this
  // point.
  std::uint8_t* at = bytes + 1;
  put32(at, 8192);
  put32(at + 4, 1);
  put32(at + 8, 120);
  put32(at + 12, 0xA1B2C3D4);
  put64(at + 16, 0x0102030405060708u);
  auto header = AndroidSharedVideoFrameStream::read_header(at, 24);
  ASSERT_THAT(header, IsOk());
  EXPECT_EQ(header->width, 8192u);
  EXPECT_EQ(header->height, 1u);
  EXPECT_EQ(header->writer, 120u);
  EXPECT_EQ(header->sequence, 0xA1B2C3D4u);
  EXPECT_EQ(header->frame_word, 0x0102030405060708u);

  EXPECT_THAT(AndroidSharedVideoFrameStream::read_header(at, 23),
              HasError(AppError::Kind::Native, "Android emulator shared video header is unavailable."));
  EXPECT_THAT(AndroidSharedVideoFrameStream::read_header(nullptr, 24),
              HasError(AppError::Kind::Native, "Android emulator shared video header is unavailable."));

  struct Case {
    std::uint32_t width, height, writer;
  };
  // Each case breaks one field and leaves the others valid: a side must lie from 1 to 8192, and
  // the writer must not be 0. A zero writer gets the same message, though the 10x10 it names is in
  // range.
  for (const Case& c : {Case{0, 10, 60}, Case{8193, 10, 60}, Case{10, 0, 60}, Case{10, 8193, 60}, Case{10, 10, 0}}) {
    put32(at, c.width);
    put32(at + 4, c.height);
    put32(at + 8, c.writer);
    EXPECT_THAT(AndroidSharedVideoFrameStream::read_header(at, 24),
                HasError(AppError::Kind::Native, "Android emulator shared video reported invalid dimensions " +
                                                     std::to_string(c.width) + "x" + std::to_string(c.height) + "."));
  }
}

TEST(AndroidSharedVideoFrame, UnusableMappingsFailTheRead) {
  // A 1080 × 2400 frame needs 24 + 1080 × 2400 × 4 = 10,368,024 bytes. With a million the object
  // opens, so the size must be compared with the header at each read, or the copy would run past
  // the mapping.
  ShmObject short_object("short", 1'000'000);
  short_object.header(1080, 2400, 60, 1, 0);
  auto stream = AndroidSharedVideoFrameStream::open(short_object.name());
  ASSERT_THAT(stream, IsOk());
  EXPECT_THAT(stream->next_frame(full_size()),
              HasError(AppError::Kind::Native, "Android emulator shared video `" + short_object.name() +
                                                   "` is too small for 1080x2400 BGRA frames."));

  ShmObject zero_writer = ShmObject::frame("writer", 8, 8);
  zero_writer.header(8, 8, 0, 1, 0);
  auto zero = AndroidSharedVideoFrameStream::open(zero_writer.name());
  ASSERT_THAT(zero, IsOk());
  EXPECT_THAT(zero->next_frame(full_size()),
              HasError(AppError::Kind::Native, "Android emulator shared video reported invalid dimensions 8x8."));
}

// Every delivered pixel is the source pixel nearest neighbour sampling picks; equal sizes are
// the frame itself.
TEST(AndroidSharedVideoFrame, DeliveredSizesAndPixels) {
  struct Case {
    std::uint32_t width, height;
    AndroidSharedVideoFrameRequest request;
    std::uint32_t out_width, out_height;
  };
  // The limit is raised to at least 240 and held to at most 4096: 100 gives 1080 × 240 / 2400 =
  // 108 by 240, and 9000 gives 2400 × 4096 / 5000 = 1966 by 4096. Frames are not enlarged to reach
  // it. Sides are then made even by rounding down, with 2 as the least, so 1081 becomes 1080 and 1
  // becomes 2.
  const Case cases[] = {
      {1080, 2400, {.downscale = true, .longest_edge = 1280}, 576, 1280},
      {1080, 2400, {.downscale = true, .longest_edge = 100}, 108, 240},
      {1080, 2400, {.downscale = false, .longest_edge = 100}, 1080, 2400},
      {1080, 2400, {.downscale = true, .longest_edge = 9000}, 1080, 2400},
      {2400, 5000, {.downscale = true, .longest_edge = 9000}, 1966, 4096},
      {1081, 1921, {.downscale = false, .longest_edge = 0}, 1080, 1920},
      {1, 1, {.downscale = true, .longest_edge = 1280}, 2, 2},
      {3, 1001, {.downscale = true, .longest_edge = 240}, 2, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " limit " << c.request.longest_edge
                                      << (c.request.downscale ? " on" : " off"));
    ShmObject object = ShmObject::frame("sizes", c.width, c.height);
    object.number_pixels(c.width, c.height);
    auto stream = AndroidSharedVideoFrameStream::open(object.name());
    ASSERT_THAT(stream, IsOk());
    auto frame = stream->next_frame(c.request);
    ASSERT_THAT(frame, IsOk());
    ASSERT_TRUE(frame->has_value());
    const AndroidSharedVideoFrame& got = **frame;
    EXPECT_EQ(got.width, c.out_width);
    EXPECT_EQ(got.height, c.out_height);
    EXPECT_EQ(got.frame_word, 0x1122334455667788u);
    ASSERT_EQ(got.pixels.size(), std::size_t{c.out_width} * c.out_height * 4);
    // Mismatches are counted and checked once; an expectation for each pixel could print millions
    // of failures for a single fault.
    std::size_t wrong = 0;
    for (std::uint32_t i = 0; i < c.out_height; ++i)
      for (std::uint32_t j = 0; j < c.out_width; ++j) {
        // The source place is the output place scaled and rounded down. From 1080 to 576 columns,
        // column 575 reads 575 × 1080 / 576 = 1078; from 1 to 2, both read column 0.
        const std::uint64_t x = std::uint64_t{j} * c.width / c.out_width, y = std::uint64_t{i} * c.height / c.out_height;
        std::uint32_t value;
        // Copied out byte by byte because the pixel buffer promises no alignment for a 32-bit
        // read.
        std::memcpy(&value, got.pixels.data() + (std::size_t{i} * c.out_width + j) * 4, 4);
        if (value != y * c.width + x) ++wrong;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(AndroidSharedVideoFrame, OnlyNewSequencesDeliver) {
  ShmObject object = ShmObject::frame("sequence", 4, 4);
  auto stream = AndroidSharedVideoFrameStream::open(object.name());
  ASSERT_THAT(stream, IsOk());
  auto first = stream->next_frame(full_size());
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->has_value());
  // No new frame is a normal result, an empty optional inside a success, so callers must tell it
  // apart from an error.
  auto same = stream->next_frame(full_size());
  ASSERT_THAT(same, IsOk());
  EXPECT_FALSE(same->has_value());

  object.header(4, 4, 60, 2, 77);
  auto second = stream->next_frame(full_size());
  ASSERT_THAT(second, IsOk());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->frame_word, 77u);
  // Any change counts, backwards too (the counter wraps).
  object.set_sequence(1);
  auto older = stream->next_frame(full_size());
  ASSERT_THAT(older, IsOk());
  EXPECT_TRUE(older->has_value());
}

TEST(AndroidSharedVideoFrame, TornCopiesAreRetriedFourTimes) {
  ShmObject object = ShmObject::frame("torn", 16, 8);
  auto opened = AndroidSharedVideoFrameStream::open(object.name());
  ASSERT_THAT(opened, IsOk());
  AndroidSharedVideoFrameStream& stream = *opened;
  int copies = 0;

  // One update during the first copy: the second copy delivers the new frame.
  stream.set_after_copy_hook_for_testing([&] {
    if (++copies == 1) object.header(16, 8, 60, 5, 555);
  });
  auto retried = stream.next_frame(full_size());
  ASSERT_THAT(retried, IsOk());
  ASSERT_TRUE(retried->has_value());
  EXPECT_EQ(copies, 2);
  EXPECT_EQ((*retried)->frame_word, 555u);

  // An update during every copy: four copies, no frame, and the delivered sequence stays.
  copies = 0;
  // Goes from the delivered 5 to 6; without a new sequence there would be no copy and the hook
  // would not run.
  object.bump();
  stream.set_after_copy_hook_for_testing([&] {
    ++copies;
    object.bump();
  });
  auto torn = stream.next_frame(full_size());
  ASSERT_THAT(torn, IsOk());
  EXPECT_FALSE(torn->has_value());
  EXPECT_EQ(copies, 4);
  // Had the failed attempts recorded any of the sequences they saw, 5 would now look new and the
  // old frame would be delivered again.
  object.set_sequence(5);
  stream.set_after_copy_hook_for_testing(nullptr);
  auto unchanged = stream.next_frame(full_size());
  ASSERT_THAT(unchanged, IsOk());
  EXPECT_FALSE(unchanged->has_value()) << "sequence 5 was the last delivered one";

  // A size change counts as a tear even with the same sequence; a header that turns invalid
  // fails the call.
  object.bump();
  copies = 0;
  stream.set_after_copy_hook_for_testing([&] {
    // 16 × 8 and 8 × 16 both have 128 pixels, so the mapping stays large enough and only the
    // changed shape can trigger the retry. Keeping the sequence shows that comparing it alone
    // would not do.
    if (++copies == 1) object.header(8, 16, 60, object.sequence(), 0);
  });
  auto resized = stream.next_frame(full_size());
  ASSERT_THAT(resized, IsOk());
  ASSERT_TRUE(resized->has_value());
  EXPECT_EQ(copies, 2);
  EXPECT_EQ((*resized)->width, 8u);
  EXPECT_EQ((*resized)->height, 16u);

  object.bump();
  // The header is valid when the copy starts and has width 0 when it is read again, so the second
  // reading has to be validated like the first.
  stream.set_after_copy_hook_for_testing([&] { object.header(0, 16, 60, object.sequence(), 0); });
  EXPECT_THAT(stream.next_frame(full_size()),
              HasError(AppError::Kind::Native, "Android emulator shared video reported invalid dimensions 0x16."));
}

}  // namespace
}  // namespace kelmora::android
