#pragma once
// The HID strategies for Home and the App Switcher, tried in this order until one delivers.
#include <array>
#include <cstdint>
#include <string_view>

namespace kelmora::native::display {

struct HIDStrategy {
  std::string_view name;
  bool button_message;  //!< IndigoHIDMessageForButton, else IndigoHIDMessageForHIDArbitrary
  std::uint32_t button_code;
  std::uint32_t usage_page;
  std::uint32_t usage;
  std::uint32_t target;
};

inline constexpr std::array<HIDStrategy, 4> kHomeStrategies = {{
    {"IndigoHIDMessageForHIDArbitrary page=0x0c usage=0x40 (Menu) target=0x32", false, 0, 0x0C, 0x40, 0x32},
    {"IndigoHIDMessageForHIDArbitrary page=0x0c usage=0x65 (Home) target=0x32", false, 0, 0x0C, 0x65, 0x32},
    {"IndigoHIDMessageForButton code=0x191 target=0x2", true, 0x191, 0, 0, 0x2},
    {"IndigoHIDMessageForButton code=0x191 target=0x32", true, 0x191, 0, 0, 0x32},
}};

}  // namespace kelmora::native::display
