#pragma once
// The Indigo HID message builders of the simulated SimulatorKit. Callers find them by name
// through the symbol table (`lookup_symbol`, as the dynamic loader would) and call them through
// the function types below. Each returns a message allocated with malloc (layout in
// indigo_message.hpp) that the caller frees with free(), or hands to the HID client with
// free-when-done; null when the builder refuses (a fault switch can make any builder do so).
#include <cstdint>

namespace kelmora::platform::coresim::indigo {

//! A point as the mouse builder takes it: x then y.
struct Point {
  double x;
  double y;
};

// IndigoHIDMessageToCreatePointerService() and IndigoHIDMessageToCreateMouseService().
using CreateServiceBuilder = void* (*)();
// IndigoHIDMessageForMouseNSEvent(point, second point or null, target, event type, edge, width,
// height): one touch record holding the points as given (the bridge passes normalized points
// when it rewrites them into its packet, pixels when it sends the message unchanged).
using MouseBuilder = void* (*)(const Point* point, const Point* second, std::uint32_t target, std::uint32_t event_type,
                               std::int64_t edge, double width, double height);
// IndigoHIDMessageForKeyboardArbitrary(key code, direction 1 down / 2 up).
using KeyboardBuilder = void* (*)(std::uint32_t key_code, std::uint32_t direction);
// IndigoHIDMessageForButton(code, operation 1 down / 2 up, target).
using ButtonBuilder = void* (*)(std::uint32_t code, std::uint32_t operation, std::uint32_t target);
// IndigoHIDMessageForHIDArbitrary(target, usage page, usage, operation).
using ArbitraryBuilder = void* (*)(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage,
                                   std::uint32_t operation);
// IndigoHIDMessageForDigitalCrownEvent(delta).
using CrownBuilder = void* (*)(double delta);
// IndigoHIDMessageForScrollEvent(integer, integer, x, y, z).
using ScrollBuilder = void* (*)(std::int64_t first, std::int64_t second, double x, double y, double z);

void* create_pointer_service();
void* create_mouse_service();
void* mouse_event(const Point* point, const Point* second, std::uint32_t target, std::uint32_t event_type,
                  std::int64_t edge, double width, double height);
void* keyboard_arbitrary(std::uint32_t key_code, std::uint32_t direction);
void* button(std::uint32_t code, std::uint32_t operation, std::uint32_t target);
void* hid_arbitrary(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage, std::uint32_t operation);
void* digital_crown(double delta);
void* scroll(std::int64_t first, std::int64_t second, double x, double y, double z);

//! The host clock the builders stamp records with (CLOCK_MONOTONIC, nanoseconds).
std::uint64_t host_time_ns();

}  // namespace kelmora::platform::coresim::indigo
