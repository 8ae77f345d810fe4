// The camera segment as a reader outside the writer sees it: the bytes of the shared-memory
// object read straight from /dev/shm, and the platform's sequence-rule reader under load.
#include "camera/segment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

#include "platform/camera/segment_reader.hpp"

namespace kelmora::camera {
namespace {

struct Bytes {
  std::vector<std::uint8_t> data;
  std::uint32_t u32(std::size_t at) const {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
  }
  std::uint64_t u64(std::size_t at) const { return u32(at) | std::uint64_t{u32(at + 4)} << 32; }
  //! (b, g, r, a) of segment pixel (x, y).
  std::array<int, 4> pixel(std::uint32_t x, std::uint32_t y) const {
    const std::size_t at = 4096 + std::size_t{y} * 5120 + std::size_t{x} * 4;
    return {data[at], data[at + 1], data[at + 2], data[at + 3]};
  }
};

class SegmentTest : public ::testing::Test {
 protected:
  std::string name_ = "/km-cam-test-" + std::to_string(::getpid());
  std::unique_ptr<Segment> segment_;

  void SetUp() override {
    auto made = Segment::create(name_, MirrorMode::on);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    segment_ = std::move(*made);
  }
  Bytes bytes() const {
    std::ifstream in("/dev/shm" + name_, std::ios::binary);
    return {std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
  }
};

TEST_F(SegmentTest, NewSegmentHasTheFixedHeaderAndNoFrame) {
  struct stat info {};
  ASSERT_EQ(::stat(("/dev/shm" + name_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto b = bytes();
  ASSERT_EQ(b.data.size(), 3'690'496u);
  EXPECT_EQ(std::string(b.data.begin(), b.data.begin() + 4), "KMCM");
  EXPECT_EQ(b.u32(4), 1u);
  EXPECT_EQ(b.u32(8), 4096u);
  EXPECT_EQ(b.u32(12), 1280u);
  EXPECT_EQ(b.u32(16), 720u);
  EXPECT_EQ(b.u32(20), 5120u);
  EXPECT_EQ(b.u32(24), 0x42475241u);
  EXPECT_EQ(b.u32(28), 0u);
  EXPECT_EQ(b.u64(32), 0u);
  EXPECT_EQ(b.u32(48), 2u);
  EXPECT_TRUE(std::all_of(b.data.begin() + 52, b.data.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST_F(SegmentTest, CloseRemovesTheNameAndLaterWritesDoNothing) {
  segment_->close();
  EXPECT_NE(::access(("/dev/shm" + name_).c_str(), F_OK), 0);
  segment_->draw_placeholder(1);
  EXPECT_EQ(segment_->frames(), 0u);
  // A second create under a name that is in use replaces the old object.
  auto again = Segment::create(name_, MirrorMode::automatic);
  ASSERT_TRUE(again.ok());
  auto third = Segment::create(name_, MirrorMode::automatic);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
}

TEST_F(SegmentTest, PlaceholderFollowsItsFormulaAndSwapsBandsAfterSixFrames) {
  for (std::uint64_t frame : {0u, 6u}) {
    segment_->draw_placeholder(frame);
    const auto b = bytes();
    const int a = static_cast<int>(frame);
    for (auto [x, y] : {std::pair{0u, 0u}, {79u, 1u}, {80u, 1u}, {159u, 400u}, {160u, 719u}, {1279u, 719u}, {641u, 333u}}) {
      const auto p = b.pixel(x, y);
      const bool even_band = ((x / 80 + a / 6) % 2) == 0;
      EXPECT_EQ(p[0], static_cast<int>((7 * a + x) % 256)) << "frame " << frame << " x " << x;
      EXPECT_EQ(p[1], static_cast<int>((3 * a + y) % 256)) << "frame " << frame << " y " << y;
      EXPECT_EQ(p[2], even_band ? 0xCC : 0xEC) << "frame " << frame << " x " << x;
      EXPECT_EQ(p[3], 255);
    }
    EXPECT_EQ(b.u32(28), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.data[56])), "placeholder");
  }
  EXPECT_EQ(bytes().pixel(0, 0)[2], 0xEC);  // frame 6: the first band is the light one
  EXPECT_EQ(bytes().u64(32), 4u);
}

//! A source picture whose every pixel tells its own column and row.
std::vector<std::uint8_t> coordinate_picture(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x & 0xFF);
      p[1] = static_cast<std::uint8_t>(y & 0xFF);
      p[2] = static_cast<std::uint8_t>((x >> 8) | (y >> 8) << 4);
      p[3] = alpha;
    }
  return out;
}

TEST_F(SegmentTest, PicturesAreStretchedByNearestSamplingWithOpaqueAlpha) {
  struct Case {
    std::uint32_t w, h;
  };
  for (auto c : {Case{640, 360}, Case{1920, 1080}, Case{1280, 720}, Case{3, 2}}) {
    auto picture = coordinate_picture(c.w, c.h, 128);
    segment_->publish_bgra(picture.data(), c.w, c.h, std::size_t{c.w} * 4, KindCode::image, "/pictures/p.png");
    const auto b = bytes();
    for (auto [x, y] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 3u}, {1279u, 719u}, {777u, 555u}, {640u, 360u}}) {
      const std::uint32_t sx = x * c.w / 1280, sy = y * c.h / 720;
      const auto* expected = &picture[(std::size_t{sy} * c.w + sx) * 4];
      const auto p = b.pixel(x, y);
      EXPECT_EQ(p[0], expected[0]) << c.w << " x " << x;
      EXPECT_EQ(p[1], expected[1]) << c.w << " y " << y;
      EXPECT_EQ(p[2], expected[2]) << c.w;
      EXPECT_EQ(p[3], 255);
    }
  }
  // 640x360: each source pixel is one 2x2 block.
  auto picture = coordinate_picture(640, 360, 255);
  segment_->publish_bgra(picture.data(), 640, 360, 640 * 4, KindCode::image, "");
  const auto b = bytes();
  for (std::uint32_t y = 0; y < 720; y += 2)
    for (std::uint32_t x = 0; x < 1280; x += 2) {
      const auto p = b.pixel(x, y);
      ASSERT_EQ(b.pixel(x + 1, y), p);
      ASSERT_EQ(b.pixel(x, y + 1), p);
      ASSERT_EQ(b.pixel(x + 1, y + 1), p);
    }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.data[56])), "image");  // an empty label is the kind word
  EXPECT_EQ(b.u64(32), 10u);
  EXPECT_EQ(b.u32(28), 2u);
  EXPECT_GT(b.u64(40), 1'600'000'000ull * 1'000'000'000ull);
}

TEST_F(SegmentTest, LabelIsCutAt239BytesAndKeepsItsTerminator) {
  const std::string label = "/" + std::string(300, 'x');
  std::vector<std::uint8_t> pixel = {1, 2, 3, 4};
  segment_->publish_bgra(pixel.data(), 1, 1, 4, KindCode::video, label);
  const auto b = bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.data[56])), label.substr(0, 239));
  EXPECT_EQ(b.data[56 + 239], 0);
  EXPECT_EQ(segment_->label(), label.substr(0, 239));
}

TEST_F(SegmentTest, ReaderNeverTakesATornFrame) {
  auto reader = platform::camera::SegmentReader::open(name_);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  // The writer goes on until the reader has taken enough whole frames (or gave up on a fault),
  // however the two threads happen to be scheduled; the bound only ends a reader that starves.
  constexpr int kWanted = 20, kMaxFrames = 20'000;
  std::atomic<bool> enough{false}, done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    std::vector<std::uint8_t> picture(1280 * 720 * 4);
    for (int n = 1; n <= kMaxFrames && !enough; ++n) {
      // One colour per frame: a copy that mixes two frames shows two colours.
      for (std::size_t i = 0; i < picture.size(); i += 4) picture[i] = picture[i + 1] = picture[i + 2] = static_cast<std::uint8_t>(n);
      segment_->publish_bgra(picture.data(), 1280, 720, 1280 * 4, KindCode::video, "clip");
      written = n;
    }
    done = true;
  });
  int frames = 0, retries = 0;
  std::string fault;
  while (!done && fault.empty()) {
    auto frame = (*reader)->read(1000, &retries);
    if (!frame) continue;
    ++frames;
    const auto colour = frame->pixels[0];
    for (std::size_t i = 0; i < frame->pixels.size(); i += 4096)
      if (frame->pixels[i] != colour) fault = "torn frame at sequence " + std::to_string(frame->sequence);
    // The sequence is twice the frames written, and frame n has colour n (mod 256).
    if (frame->sequence % 2 != 0 || (frame->sequence / 2) % 256 != colour)
      fault = "sequence " + std::to_string(frame->sequence) + " with colour " + std::to_string(colour);
    if (frames >= kWanted || !fault.empty()) enough = true;
  }
  writer.join();
  EXPECT_EQ(fault, "");
  EXPECT_GE(frames, kWanted);
  EXPECT_EQ((*reader)->sequence(), 2u * static_cast<std::uint64_t>(written.load()));
}

}  // namespace
}  // namespace kelmora::camera
