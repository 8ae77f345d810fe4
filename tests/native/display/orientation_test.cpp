/*
 * Pins how a rotation angle becomes an orientation code, a quarter-turn count and a notification
 * name, and the byte layout of the message that carries the code.
 */
#include "native/display/orientation.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kelmora::native::display {
namespace {

TEST(Orientation, CodesQuarterTurnsAndNotifications) {
  struct Case {
    double angle;
    std::int64_t code;
    int quarters;
  };
  // The two results part at 45: the code stays 1 while the turns round up to 1. 359.7 is nearest
  // to four turns, which wrap to 0.
  for (const auto& c : {Case{0, 1, 0}, Case{270, 3, 3}, Case{180, 2, 2}, Case{90, 4, 1}, Case{45, 1, 1},
                        Case{359.7, 1, 0}, Case{180.4, 2, 2}}) {
    EXPECT_EQ(orientation_code_for_angle(c.angle), c.code) << c.angle;
    EXPECT_EQ(quarter_turns(c.angle), c.quarters) << c.angle;
  }
  EXPECT_EQ(normalized_angle(-90), 270);
  EXPECT_EQ(normalized_angle(450), 90);
  EXPECT_EQ(orientation_notification_name(3), "org.tesselweaver.kelmora.rotate.landscape-left");
  EXPECT_EQ(orientation_notification_name(2), "org.tesselweaver.kelmora.rotate.portrait-upside-down");
}

TEST(Orientation, GSEventMessageLayout) {
  // The first 24 bytes are a mach_msg_header_t, with the size at 4, the remote port at 8 and the
  // id at 20.
  auto m = gs_event_orientation_message(0x1234, 3);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, m.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 0x13u);
  EXPECT_EQ(u32(4), 108u);
  EXPECT_EQ(u32(8), 0x1234u);
  EXPECT_EQ(u32(12), 0u);
  EXPECT_EQ(u32(20), 123u);
  EXPECT_EQ(u32(24), 0x00020032u);
  EXPECT_EQ(u32(72), 4u);
  EXPECT_EQ(u32(76), 3u);
  for (std::size_t at : {16u, 28u, 68u, 80u, 104u}) EXPECT_EQ(u32(at), 0u) << at;
}

}  // namespace
}  // namespace kelmora::native::display
