// The device core in process: the characters the keyboard types, the caret of the focused text
// field, and how long a touch's ring stays drawn.
#include "platform/devicehost/device_core.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost {
namespace {

namespace indigo = coresim::indigo;
using Clock = std::chrono::steady_clock;

// 750 x 1334 pixels at scale 2: 375 x 667 points.
constexpr std::uint32_t kWidth = 750, kHeight = 1334;

// Time here moves only when a test changes `now_`, so ring lifetimes can be checked to the
// millisecond without sleeping. Every helper works on whatever `core_` currently holds.
class DeviceCoreTest : public ::testing::Test {
 protected:
  void start(const std::string& surface = "") {
    // The process id in the surface name keeps test processes running side by side apart. The
    // suffix does the same for a second core that lives beside the first one in a single test.
    auto core = DeviceCore::create({"CORE-TEST", "Core Phone", "iPhone SE (3rd generation)", "iPhone", kWidth, kHeight, 2},
                                   dir_.path() / "device",
                                   "/kelmora-core-test-" + std::to_string(::getpid()) + surface);
    ASSERT_TRUE(core.ok()) << core.error().to_string();
    core_ = std::move(*core);
    // The lambda reads `now_` at each call, so assigning to `now_` is enough to move the core's
    // time.
    core_->set_clock([this] { return now_; });
  }

  // Takes over a builder's message. The length comes from its header, and the message is freed
  // before the assertion, because a failing ASSERT returns from this helper at once and would leak
  // it.
  void hid(void* message) {
    auto* bytes = static_cast<std::uint8_t*>(message);
    const std::size_t size = indigo::message_size({bytes, indigo::kFirstRecordOffset}).value();
    auto applied = core_->apply_hid({bytes, size});
    std::free(message);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  }
  void key(std::uint32_t usage, bool down) { hid(indigo::keyboard_arbitrary(usage, down ? 1 : 2)); }
  // Takes fractions of the screen, not pixels: (0.5, 0.6) becomes pixel (375, 800.4) before the
  // builder gets it.
  void touch(double x, double y, bool down) {
    const indigo::Point at{x, y};
    const indigo::Point pixels{at.x * kWidth, at.y * kHeight};
    hid(indigo::mouse_event(&pixels, nullptr, 0x32, down ? 1 : 2, 0, kWidth, kHeight));
  }

  //! The published frame's pixel (B, G, R) at pixel (x, y).
  std::array<int, 3> pixel(std::uint32_t x, std::uint32_t y) const {
    auto frame = core_->surface()->lock_front();
    EXPECT_TRUE(frame);
    // Rows are `stride()` bytes apart, which may be more than width × 4, so the row offset must
    // not be worked out from the width.
    const std::uint8_t* p = frame->pixels() + std::size_t{y} * frame->stride() + std::size_t{x} * 4;
    return {p[0], p[1], p[2]};
  }

  //! The published frame's rows, padding included.
  std::vector<std::uint8_t> front_bytes() const {
    auto frame = core_->surface()->lock_front();
    EXPECT_TRUE(frame);
    if (!frame) return {};
    return {frame->pixels(), frame->pixels() + std::size_t{frame->stride()} * frame->height()};
  }

  // Declared before `core_` and so destroyed after it: the device directory is still there while
  // the core is torn down.
  testing::TempDir dir_;
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<DeviceCore> core_;
};

// 48 keys pressed with and without shift give 96 characters. Space comes twice, which leaves the
// 95 distinct ones from ' ' to '~' that the last loop looks for.
TEST_F(DeviceCoreTest, KeysTypeEveryPrintableAsciiCharacterOfTheUsLayout) {
  start();
  struct Key {
    std::uint32_t usage;
    char plain, shifted;
  };
  std::vector<Key> keys;
  for (std::uint32_t i = 0; i < 26; ++i) keys.push_back({4 + i, static_cast<char>('a' + i), static_cast<char>('A' + i)});
  const std::string digits = "1234567890", shifted_digits = "!@#$%^&*()";
  // Usages 30 to 39 follow the key row, not the numbers: 30 is '1' and 39 is '0', hence the '0' at
  // the end of the string.
  for (std::uint32_t i = 0; i < 10; ++i) keys.push_back({30 + i, digits[i], shifted_digits[i]});
  for (const Key& k : std::initializer_list<Key>{{44, ' ', ' '},  {45, '-', '_'}, {46, '=', '+'}, {47, '[', '{'},
                                                 {48, ']', '}'},  {49, '\\', '|'}, {51, ';', ':'}, {52, '\'', '"'},
                                                 {53, '`', '~'}, {54, ',', '<'}, {55, '.', '>'}, {56, '/', '?'}})
    keys.push_back(k);
  std::string seen;
  for (const Key& k : keys) {
    for (bool shift : {false, true}) {
      // Shift goes down before the key and up after it, so the next plain press starts with no
      // modifier held.
      if (shift) key(225, true);
      key(k.usage, true);
      key(k.usage, false);
      if (shift) key(225, false);
      // Stops the test before `back()` is called on an empty text.
      ASSERT_FALSE(core_->scene().typed.empty());
      EXPECT_EQ(core_->scene().typed.back(), shift ? k.shifted : k.plain) << "usage " << k.usage << " shift " << shift;
      seen += core_->scene().typed.back();
    }
  }
  for (char c = ' '; c <= '~'; ++c) EXPECT_NE(seen.find(c), std::string::npos) << "never typed: " << c;
}

// Checks both sides of the moment a ring expires, and that the core itself announces that moment
// through `next_redraw()`, since no input arrives then to trigger a frame.
TEST_F(DeviceCoreTest, ATouchRingStaysOnlyForAMomentAfterTheTouchEnded) {
  start();
  // An empty stretch of the home screen's wallpaper; the ring passes 0.7 × 22 points from the centre.
  const double x = 0.5, y = 0.6;
  // 0.7 × 22 points is 15.4 points, or 30.8 pixels at scale 2, so the sample lies 31 pixels right
  // of the centre, at (406, 800).
  const std::uint32_t cx = kWidth / 2, cy = static_cast<std::uint32_t>(y * kHeight), on_ring = cx + 31;
  // Draws the screen before any touch, so the sampled pixel gives the bare wallpaper to compare
  // with later.
  core_->render_if_dirty();
  const auto wallpaper = pixel(on_ring, cy);

  touch(x, y, true);
  touch(x, y, false);
  ASSERT_NE(core_->render_if_dirty(), 0u);
  EXPECT_GT(pixel(on_ring, cy)[0], wallpaper[0] + 60) << "no ring where the touch ended";
  ASSERT_TRUE(core_->next_redraw());
  // The clock has not moved since the touch ended, so `now_` is also the time the ring's life is
  // counted from.
  EXPECT_EQ(*core_->next_redraw(), now_ + kTouchRingTime);

  // One millisecond early nothing needs drawing; at exactly `kTouchRingTime` the ring is already
  // over. The limit itself counts as expired.
  now_ += kTouchRingTime - std::chrono::milliseconds(1);
  EXPECT_FALSE(core_->dirty());
  now_ += std::chrono::milliseconds(1);
  EXPECT_TRUE(core_->dirty());
  ASSERT_NE(core_->render_if_dirty(), 0u);
  EXPECT_EQ(pixel(on_ring, cy), wallpaper);
  // With the ring gone no redraw is pending, so a caller that sleeps until `next_redraw()` is not
  // woken again for nothing.
  EXPECT_FALSE(core_->next_redraw());
  EXPECT_FALSE(core_->dirty());
}

TEST_F(DeviceCoreTest, EveryFrameIsTheSceneDrawnAfresh) {
  // Frames drawn one after another reuse the surface's buffers. Each must equal the first frame
  // of a new core given the same input at the same times.
  struct Step {
    // `after` is the wait since the previous step, not since the start. `act` is run many times,
    // on the reused core and on each fresh one.
    const char* what;
    std::chrono::milliseconds after;
    std::function<void()> act;
  };
  // The inner lambda copies its coordinates because it runs long after this call has returned.
  auto at = [this](double x, double y, bool down) { return [this, x, y, down] { touch(x, y, down); }; };
  using std::chrono::milliseconds;
  const std::vector<Step> steps = {
      {"first touch down", milliseconds(0), at(0.5, 0.6, true)},
      {"first touch up", milliseconds(5), at(0.5, 0.6, false)},
      {"second touch down", milliseconds(30), at(0.2, 0.12, true)},
      {"second touch up", milliseconds(5), at(0.2, 0.12, false)},
      {"touch at the top edge", milliseconds(30), at(0.7, 0.0, true)},
      {"its end", milliseconds(5), at(0.7, 0.0, false)},
      {"the rings fade", kTouchRingTime, [] {}},
      {"a key changes the scene", milliseconds(30), [this] {
         key(4, true);
         key(4, false);
       }},
      {"touch after it", milliseconds(30), at(0.4, 0.8, true)},
      {"frame stamps begin", milliseconds(5), [this] { core_->set_frame_stamp(7); }},
      {"its end", milliseconds(5), at(0.4, 0.8, false)},
      {"the next stamp", milliseconds(5), [this] { core_->set_frame_stamp(8); }},
      {"the last ring fades", kTouchRingTime, [] {}},
      {"touch near the bottom", milliseconds(30), at(0.3, 0.9, true)},
  };
  start();
  // The long-lived core is parked here and moved back into `core_` for its turn, because `touch`,
  // `key` and `front_bytes` reach only `core_`.
  auto reused = std::move(core_);
  const auto begun = now_;
  std::vector<Clock::time_point> times;
  // For step i a fresh core replays steps 0 to i and draws just once, while the reused core has
  // drawn after each step. A leftover from an older buffer therefore shows up as a difference.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now_ = (times.empty() ? begun : times.back()) + steps[i].after;
    times.push_back(now_);
    core_ = std::move(reused);
    steps[i].act();
    core_->render_if_dirty();
    const auto drawn = front_bytes();
    reused = std::move(core_);

    start("-fresh");
    for (std::size_t j = 0; j <= i; ++j) {
      // Replays at the recorded times; with other times the rings would have other ages and the
      // frames would differ for no fault of the buffers.
      now_ = times[j];
      steps[j].act();
    }
    ASSERT_NE(core_->render_if_dirty(), 0u);
    EXPECT_TRUE(drawn == front_bytes()) << "after " << steps[i].what << " (step " << i + 1 << ")";
    // The fresh core must go before the next round, which creates another one under the same
    // surface name.
    core_.reset();
  }
}

// The files are written before `start()`, since the new core has to find the app in front without
// any launch. The caret is then located by colour in the drawn frame.
TEST_F(DeviceCoreTest, TheCaretOfTheFocusedFieldSitsAfterItsText) {
  // An app in front (this process stands in for its) whose focused field holds a text.
  const auto bundle = dir_.path() / "device/data/Containers/Bundle/Application/G/Caret.app";
  dir_.write("device/data/Containers/Bundle/Application/G/Caret.app/Info.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
             R"(<key>CFBundleIdentifier</key><string>com.test.caret</string>)"
             R"(<key>CFBundleName</key><string>Caret</string></dict></plist>)");
  const nlohmann::json field = {{"id", "field"},     {"role", "AXTextField"}, {"value", "alice@example.com"},
                                {"focused", true},   {"frame", {{"x", 20}, {"y", 100}, {"width", 335}, {"height", 44}}}};
  dir_.write("device/data/Containers/Bundle/Application/G/Caret.app/Scene.json",
             kelmora::json::dump(nlohmann::json{{"screens", {{{"id", "form"}, {"elements", {field}}}}}}));
  // The process id recorded for the app is this test's own, so it belongs to a process that is
  // alive for the whole test.
  dir_.write("device/data/Library/KelMora/state.json",
             kelmora::json::dump(nlohmann::json{{"foreground", {{"kind", "app"}, {"bundleId", "com.test.caret"}}},
                                                {"running", {{"com.test.caret", static_cast<long>(::getpid())}}}}));
  start();
  ASSERT_TRUE(core_->scene().foreground);
  core_->render_if_dirty();
  // Inside the field's border (3 points of focus ring left out): the text's dark ink and the
  // caret's blue.
  std::uint32_t last_ink = 0, first_caret = kWidth;
  // The field covers x 20 to 355 and y 100 to 144 in points. The scan leaves out 4 points on each
  // side, giving pixels 48 to 701 across and 208 to 279 down.
  for (std::uint32_t py = 2 * 104; py < 2 * 140; ++py) {
    for (std::uint32_t px = 2 * 24; px < 2 * 351; ++px) {
      const auto [b, g, r] = pixel(px, py);
      // The two colour tests cannot both match a pixel, as ink needs blue below 90 and the caret
      // needs it above 180. If nothing matches, the starting values 0 and `kWidth` remain and the
      // assertions below fail.
      if (r < 90 && g < 90 && b < 90) last_ink = std::max(last_ink, px);
      if (b > 180 && r < 110 && g > 70 && g < 160) first_caret = std::min(first_caret, px);
    }
  }
  ASSERT_GT(last_ink, 0u) << "no text drawn";
  ASSERT_LT(first_caret, kWidth) << "no caret drawn";
  EXPECT_GT(first_caret, last_ink);
  // At most 8 points, 16 pixels, may separate the last ink from the caret, so a caret parked at
  // the field's far end would fail.
  EXPECT_LT(first_caret, last_ink + 2 * 8);
}

}  // namespace
}  // namespace kelmora::platform::devicehost
