/*
 * Builds a touch packet with two contact records by taking one contact from SimulatorKit's own
 * mouse message and laying it out twice. The second record starts as a near copy of the first, and
 * VQSetSecondTouchPoint then moves it for two-finger input.
 */
#include "native/display/touch_packet.hpp"

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace kelmora::native::display {
namespace {

void put_u32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
void put_u64(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, 8); }
void put_f64(std::uint8_t* at, double v) { std::memcpy(at, &v, 8); }

// The machine's absolute time, as the host clock the simulator reads.
std::uint64_t host_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

BridgeResult<std::uint8_t*> VQCreateIndigoTouchMessage(bool is_down, std::int64_t edge, double x, double y,
                                                       double width, double height) {
  auto builder = VQLookupBuilder<MouseEventBuilder>("IndigoHIDMessageForMouseNSEvent");
  if (!builder) return VQMakeError(5, "SimulatorKit did not expose IndigoHIDMessageForMouseNSEvent.");
  const double point[2] = {x, y};
  auto* base = static_cast<std::uint8_t*>(builder(point, nullptr, kTouchTarget, is_down ? 1u : 2u, edge, width, height));
  if (!base) return VQMakeError(5, "SimulatorKit failed to create a base Indigo HID touch packet.");
  // Zeroed memory that passes to the caller on success; the base message is freed on each path
  // from here.
  auto* packet = static_cast<std::uint8_t*>(std::calloc(1, kTouchPacketSize));
  if (!packet) {
    std::free(base);
    return VQMakeError(5, "Unable to allocate the Indigo HID touch packet.");
  }
  put_u32(packet + 24, 128);
  packet[28] = 2;
  std::uint8_t* record = packet + 32;
  put_u32(record, 11);
  put_u64(record + 4, host_time());
  // Fills the record after its 16-byte head: 16 + 112 = 128 bytes.
  std::memcpy(record + 16, base + 48, 112);
  put_f64(record + 16 + 12, x);
  put_f64(record + 16 + 20, y);
  // Copied once the first record is complete. The writes after it change only the second one, at
  // 160 + 16 and 160 + 20.
  std::memcpy(packet + 160, record, 128);
  put_u32(packet + 176, 1);
  put_u32(packet + 180, 2);
  std::free(base);
  return packet;
}

void VQSetSecondTouchPoint(std::uint8_t* packet, double x, double y) {
  // The second record's x: 160 + 16 + 12 = 188, with y 8 bytes on.
  put_f64(packet + 188, x);
  put_f64(packet + 196, y);
}

}  // namespace kelmora::native::display
