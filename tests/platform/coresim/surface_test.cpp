/*
 * Exercises the shared surface as a producer and its readers use it: acquire_back() lends a free
 * buffer, publish() makes it the front, and lock_front() pins the front for as long as the
 * returned frame lives. Readers open the same memory by name, and mappings made earlier outlast
 * that name.
 */
#include "platform/coresim/surface.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace kelmora::platform::coresim {
namespace {

// The process id keeps parallel test runs apart, and the counter keeps surfaces within one run
// apart.
std::string unique_name() {
  static int n = 0;
  return "/kelmora-test-surface-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

TEST(Surface, ReadersInAnotherMappingSeeWholeFrames) {
  auto producer = Surface::create(unique_name(), 100, 50);
  ASSERT_TRUE(producer.ok());
  EXPECT_EQ((*producer)->stride(), 448u);  // 400 rounded up to 64
  auto reader = Surface::open((*producer)->name());
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  // Nothing has been published yet, so there is no front frame to lock.
  EXPECT_FALSE((*reader)->lock_front());

  auto back = (*producer)->acquire_back();
  ASSERT_TRUE(back);
  std::memset(back->pixels, 0x7f, (*producer)->stride() * 50);
  EXPECT_EQ((*producer)->publish(*back, 42), 1u);

  auto frame = (*reader)->lock_front();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence(), 1u);
  EXPECT_EQ(frame->timestamp_us(), 42u);
  EXPECT_EQ(frame->width(), 100u);
  // The last byte of the last row, 49 * 448 + 447 = 22399, lies in the row padding, so the whole
  // stride is shared and not just the 400 pixel bytes.
  EXPECT_EQ(frame->pixels()[447 + 49 * 448], 0x7f);
}

TEST(Surface, ProducerNeverWritesAPinnedBuffer) {
  auto s = Surface::create(unique_name(), 8, 8).value();
  // Returns false when no buffer is free, so exhaustion shows up as a result and not as a wait.
  auto publish = [&] {
    auto back = s->acquire_back();
    if (!back) return false;
    s->publish(*back, 0);
    return true;
  };
  ASSERT_TRUE(publish());
  auto first = s->lock_front();
  ASSERT_TRUE(publish());
  auto second = s->lock_front();
  ASSERT_TRUE(publish());
  auto third = s->lock_front();
  ASSERT_TRUE(publish());  // the fourth buffer
  // Front is the fourth; the other three are pinned: nothing is free.
  EXPECT_FALSE(s->acquire_back());
  { auto release = std::move(first); }
  // The moved-to frame died at the closing brace above and dropped its pin, which leaves one
  // buffer to write.
  EXPECT_TRUE(publish());
}

TEST(Surface, RemovingTheNameKeepsMappingsValid) {
  auto s = Surface::create(unique_name(), 8, 8).value();
  auto reader = Surface::open(s->name()).value();
  s->remove_name();
  EXPECT_FALSE(Surface::open(s->name()).ok());
  auto back = s->acquire_back();
  back->pixels[0] = 9;
  s->publish(*back, 0);
  // The frame was published after the name was removed, so the reader's old mapping still receives
  // new frames.
  EXPECT_EQ(reader->lock_front()->pixels()[0], 9);
}

TEST(Surface, OpenRefusesWhatIsNotASurface) {
  EXPECT_FALSE(Surface::open("/kelmora-test-no-such-surface").ok());
  EXPECT_FALSE(Surface::create(unique_name(), 0, 10).ok());
}

}  // namespace
}  // namespace kelmora::platform::coresim
