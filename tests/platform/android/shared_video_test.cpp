// The emulator's shared video memory: the writer's layout and ordering in process, and the
// segment a running simulated emulator publishes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "android/shared_video.hpp"
#include "android_fixture.hpp"
#include "platform/devicehost/android_video.hpp"

namespace kelmora::testing {
namespace {

using platform::devicehost::android::SharedVideoOptions;
using platform::devicehost::android::SharedVideoWriter;

// A read-only mapping of a shared-memory object, as a reader maps it.
class Mapping {
 public:
  explicit Mapping(const std::string& name) {
    fd_.reset(::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat info {};
    if (!fd_ || ::fstat(fd_.get(), &info) != 0) return;
    size_ = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (data != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(data);
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  bool ok() const { return data_ != nullptr; }
  std::size_t size() const { return size_; }
  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | data_[offset + i];
    return value;
  }
  std::uint64_t u64(std::size_t offset) const {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | data_[offset + i];
    return value;
  }
  //! The counter as a concurrent reader must load it.
  std::uint32_t counter() const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(data_) + 12))
        .load(std::memory_order_acquire);
  }
  const std::uint8_t* pixels() const { return data_ + 24; }

 private:
  fd::UniqueFd fd_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

std::string test_name(const char* what) { return std::string("kelmora-test-") + what + "-" + std::to_string(::getpid()); }

TEST(SharedVideoWriter, HeaderSizeAndFaultOptions) {
  struct Case {
    const char* what;
    SharedVideoOptions options;
    std::size_t size;
    std::uint32_t width, height, writer;
  };
  const Case cases[] = {
      {"plain", {.width = 64, .height = 32, .writer_field = 120}, 24 + 64 * 32 * 4, 64, 32, 120},
      {"zero-writer", {.width = 64, .height = 32, .writer_field = 0}, 24 + 64 * 32 * 4, 64, 32, 0},
      {"claims", {.width = 64, .height = 32, .header_width = 8193, .header_height = 0}, 24 + 64 * 32 * 4, 8193, 0, 60},
      {"undersized", {.width = 64, .height = 32, .object_size = 1000}, 1000, 64, 32, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = test_name(c.what);
    auto writer = SharedVideoWriter::create(name, c.options);
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    std::vector<std::uint8_t> frame(64 * 32 * 4, 0x7f);
    (*writer)->write_frame(frame.data(), 64 * 4, 123456789);
    Mapping map(name);
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map.size(), c.size);
    EXPECT_EQ(map.u32(0), c.width);
    EXPECT_EQ(map.u32(4), c.height);
    EXPECT_EQ(map.u32(8), c.writer);
    EXPECT_EQ(map.u32(12), 1u);
    EXPECT_EQ(map.u64(16), 123456789u);
    EXPECT_EQ(map.pixels()[map.size() - 25], 0x7f);
    writer->reset();
    EXPECT_FALSE(Mapping(name).ok()) << "the name outlives the writer";
  }
}

// Pixels first, then the counter: a reader that sees counter N finds frame N's pixels or newer
// ones, never older ones (each frame is one byte value: its number). The writer goes on past its
// 3000 frames until the reader has judged enough reads, however late the reader gets a core.
TEST(SharedVideoWriter, CounterComesAfterThePixels) {
  const std::string name = test_name("order");
  constexpr std::uint32_t kWidth = 256, kHeight = 64, kFrames = 3000, kMaxFrames = 2'000'000;
  constexpr std::size_t kJudged = 200;
  auto writer = SharedVideoWriter::create(name, {.width = kWidth, .height = kHeight});
  ASSERT_TRUE(writer.ok());
  Mapping map(name);
  ASSERT_TRUE(map.ok());
  std::atomic<bool> done = false;
  std::atomic<std::size_t> judged = 0;
  std::uint32_t written = 0;
  std::thread producer([&] {
    std::vector<std::uint8_t> frame(kWidth * kHeight * 4);
    for (std::uint32_t n = 1; n <= kMaxFrames; ++n) {
      std::memset(frame.data(), static_cast<int>(n & 0xff), frame.size());
      (*writer)->write_frame(frame.data(), kWidth * 4, n);
      written = n;
      if (n >= kFrames && judged.load() >= kJudged) break;
    }
    done = true;
  });
  std::size_t checks = 0, stale = 0;
  const std::size_t samples[] = {0, kWidth * kHeight * 2, kWidth * kHeight * 4 - 1};
  while (!done) {
    const std::uint32_t seen = map.counter();
    if (seen == 0) continue;
    std::uint8_t values[3];
    for (int i = 0; i < 3; ++i)
      values[i] = std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(map.pixels()[samples[i]])).load(std::memory_order_acquire);
    // Judged only while the writer moved on by few frames: then every value lies between the
    // frame seen and the one being written after the second look.
    const std::uint32_t later = map.counter();
    if (later - seen > 64) continue;
    for (std::uint8_t value : values) {
      if (static_cast<std::uint8_t>(value - seen) > later - seen + 1) ++stale;
      ++checks;
    }
    judged.fetch_add(1);
  }
  producer.join();
  EXPECT_GE(judged.load(), kJudged) << "the writer wrote " << written << " frames";
  EXPECT_EQ(stale, 0u) << "pixels older than the counter in " << stale << " of " << checks << " reads";
  EXPECT_EQ(map.counter(), written);
}

// A reader between polls sleeps on the counter: a write wakes it (a missing wake would leave the
// wait to its hour-long deadline), and without one it sleeps to the deadline, even after
// reads that found nothing new.
TEST(SharedVideoWriter, AWriteWakesAReaderWaitingForANewFrame) {
  const std::string name = test_name("wake");
  constexpr std::uint32_t kWidth = 8, kHeight = 4;
  auto writer = SharedVideoWriter::create(name, {.width = kWidth, .height = kHeight});
  ASSERT_TRUE(writer.ok());
  std::vector<std::uint8_t> frame(kWidth * kHeight * 4, 7);
  (*writer)->write_frame(frame.data(), kWidth * 4, 1);
  auto stream = kelmora::android::AndroidSharedVideoFrameStream::open(name);
  ASSERT_TRUE(stream.ok());
  using Clock = std::chrono::steady_clock;
  EXPECT_TRUE(stream->wait_for_new_frame(Clock::now())) << "nothing read yet: anything is new";
  auto first = stream->next_frame({});
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_FALSE(stream->wait_for_new_frame(Clock::now() + std::chrono::milliseconds(20)));
  auto none = stream->next_frame({});
  ASSERT_TRUE(none.ok() && !none->has_value());
  EXPECT_FALSE(stream->wait_for_new_frame(Clock::now() + std::chrono::milliseconds(20)));

  std::atomic<bool> woke = false;
  std::thread reader([&] { woke = stream->wait_for_new_frame(Clock::now() + std::chrono::hours(1)); });
  (*writer)->write_frame(frame.data(), kWidth * 4, 2);
  reader.join();
  EXPECT_TRUE(woke);
  auto second = stream->next_frame({});
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->frame_word, 2u);

  // Every copy torn by a write: the read gives nothing, and what the writer reached meanwhile is
  // not new to the wait (else the reader would poll again at once, as fast as it can copy).
  std::uint32_t word = 3;
  (*writer)->write_frame(frame.data(), kWidth * 4, word);
  stream->set_after_copy_hook_for_testing([&] { (*writer)->write_frame(frame.data(), kWidth * 4, ++word); });
  auto torn = stream->next_frame({});
  ASSERT_TRUE(torn.ok() && !torn->has_value());
  stream->set_after_copy_hook_for_testing(nullptr);
  EXPECT_FALSE(stream->wait_for_new_frame(Clock::now() + std::chrono::milliseconds(20)));
}

class EmulatorVideoTest : public AndroidFixture {};

TEST_F(EmulatorVideoTest, PublishesTheDisplayAndShowsTouches) {
  create_avd("Video_AVD");
  start_emulator("Video_AVD");
  const std::string name = "videmulator" + std::to_string(port("Video_AVD"));
  Mapping map(name);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map.size(), 24u + 1080u * 2400u * 4u);
  EXPECT_EQ(map.u32(0), 1080u);
  EXPECT_EQ(map.u32(4), 2400u);
  EXPECT_EQ(map.u32(8), 60u);  // the refresh rate
  ASSERT_TRUE(eventually([&] { return map.counter() > 0; }));
  EXPECT_GT(map.u64(16), 0u);

  // A touch held down in the middle draws a mark there in a new frame.
  const std::size_t centre = (1200u * 1080u + 540u) * 4u;
  const std::uint32_t before = map.counter();
  std::vector<std::uint8_t> old(map.pixels() + centre, map.pixels() + centre + 4);
  ConsoleClient console(port("Video_AVD"));
  console.reply();
  std::ifstream token_file(home() / ".emulator_console_auth_token");
  std::string token;
  std::getline(token_file, token);
  console.command("auth " + token);
  EXPECT_EQ(console.command("event mouse 540 1200 0 1"), "OK\r\n");
  EXPECT_TRUE(eventually([&] {
    return map.counter() != before && std::memcmp(old.data(), map.pixels() + centre, 4) != 0;
  })) << "the touch never showed in the shared video";

  console.send("kill");
  console.reply();
  ASSERT_TRUE(eventually([&] { return exited("Video_AVD"); }));
  EXPECT_FALSE(Mapping(name).ok()) << "the segment outlives the emulator";
}

}  // namespace
}  // namespace kelmora::testing
