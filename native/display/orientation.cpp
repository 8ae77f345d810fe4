/*
 * Turns a rotation angle into the forms the simulator side takes: an orientation code, a
 * notification name for that code, a count of quarter turns and a raw event message.
 */
#include "native/display/orientation.hpp"

#include <cmath>
#include <cstring>

namespace kelmora::native::display {
double normalized_angle(double angle) {
  double a = std::fmod(angle, 360.0);
  // fmod keeps the sign of its input: -90 stays -90 and becomes 270 here.
  if (a < 0) a += 360.0;
  return a;
}

std::int64_t orientation_code_for_angle(double angle) {
  // Compares the angle as given: 359.7 matches 360, but 450 and -90 fall to portrait unless
  // normalized first.
  auto near = [&](double target) { return std::fabs(angle - target) <= 0.5; };
  if (near(0) || near(360)) return 1;
  if (near(180)) return 2;
  if (near(90)) return 4;
  if (near(270)) return 3;
  return 1;
}

std::string_view orientation_notification_name(std::int64_t code) {
  switch (code) {
    case 2: return "org.tesselweaver.kelmora.rotate.portrait-upside-down";
    case 3: return "org.tesselweaver.kelmora.rotate.landscape-left";
    case 4: return "org.tesselweaver.kelmora.rotate.landscape-right";
    default: return "org.tesselweaver.kelmora.rotate.portrait";
  }
}

int quarter_turns(double angle) {
  // The mask folds a full turn to none: 350 / 90 rounds to 4, and 4 & 3 is 0.
  return static_cast<int>(static_cast<long long>(std::round(normalized_angle(angle) / 90.0)) & 3);
}

std::array<std::uint8_t, kGSEventOrientationSize> gs_event_orientation_message(std::uint32_t port, std::int64_t code) {
  // Zero-filled, so only the non-zero fields are written below.
  std::array<std::uint8_t, kGSEventOrientationSize> m{};
  auto put_u32 = [](std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); };
  put_u32(m.data() + 0, 0x13);
  put_u32(m.data() + 4, kGSEventOrientationSize);
  put_u32(m.data() + 8, port);
  put_u32(m.data() + 20, 123);
  put_u32(m.data() + 24, 0x00020032);
  put_u32(m.data() + 72, 4);
  put_u32(m.data() + 76, static_cast<std::uint32_t>(code));
  return m;
}

}  // namespace kelmora::native::display
