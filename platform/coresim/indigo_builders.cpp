/*
 * Builds one-record Indigo messages as raw bytes in malloc-family memory. Each builder goes
 * through new_message, which checks the fault switches, allocates, and fills the header, kind and
 * timestamp; the builder then writes its own fields at fixed offsets in the event data. Those
 * offsets must agree with the ones the decoder in indigo_message.cpp reads.
 */
#include "platform/coresim/indigo_builders.hpp"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_message.hpp"

namespace kelmora::platform::coresim::indigo {
namespace {

constexpr std::size_t kMessageSize = kFirstRecordOffset + kRecordSize;

// A zeroed one-record message of `kind`, or null when `name` is switched to refuse.
std::uint8_t* new_message(std::string_view name, RecordKind kind) {
  // `name` is the exported symbol name, so a test refuses a builder by the same name that callers
  // look up.
  if (faults().builder_returns_none(name)) return nullptr;
  // calloc pairs with the caller's free(), and its zeroes stand for each field that a builder
  // leaves unwritten.
  auto* message = static_cast<std::uint8_t*>(std::calloc(1, kMessageSize));
  if (!message) return nullptr;
  put_u32(message + kRecordSizeOffset, kRecordSize);
  message[kRecordCountOffset] = 1;
  std::uint8_t* record = message + kFirstRecordOffset;
  put_u32(record, static_cast<std::uint32_t>(kind));
  // The time follows the four-byte kind directly, at an offset that need not be aligned for 64
  // bits; put_u64 writes byte by byte, so that is fine.
  put_u64(record + 4, host_time_ns());
  return message;
}

std::uint8_t* data_of(std::uint8_t* message) { return message + kFirstRecordOffset + kEventDataOffset; }

void* service_message(std::string_view name, std::uint32_t service) {
  auto* message = new_message(name, RecordKind::Service);
  if (message) put_u32(data_of(message), service);
  return message;
}

}  // namespace

std::uint64_t host_time_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before the multiplication, so the product is computed in 64 bits: 3 s and
  // 5 ns give 3000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void* create_pointer_service() { return service_message("IndigoHIDMessageToCreatePointerService", 1); }
void* create_mouse_service() { return service_message("IndigoHIDMessageToCreateMouseService", 2); }

void* mouse_event(const Point* point, const Point* second, std::uint32_t target, std::uint32_t event_type,
                  std::int64_t edge, double width, double height) {
  // Refused before anything is allocated, so there is nothing to free on this way out.
  if (!point) return nullptr;
  auto* message = new_message("IndigoHIDMessageForMouseNSEvent", RecordKind::Touch);
  if (!message) return nullptr;
  std::uint8_t* data = data_of(message);
  // Bytes 0 to 7, which the decoder reads as contact id and role, stay zero here.
  put_u32(data + 8, event_type);
  put_f64(data + 12, point->x);
  put_f64(data + 20, point->y);
  put_u32(data + 28, target);
  // The range is tested on the 64-bit value before narrowing, so 4294967297 becomes 0 rather than
  // wrapping to edge 1; negative values and 5 or more also become 0.
  put_u32(data + 32, edge >= 1 && edge <= 4 ? static_cast<std::uint32_t>(edge) : 0);
  put_f64(data + 40, width);
  put_f64(data + 48, height);
  if (second) {
    // This flag tells a real second point at (0, 0) from none at all, since both leave zeroes in
    // the coordinates.
    put_u32(data + 36, 1);
    put_f64(data + 56, second->x);
    put_f64(data + 64, second->y);
  }
  return message;
}

void* keyboard_arbitrary(std::uint32_t key_code, std::uint32_t direction) {
  auto* message = new_message("IndigoHIDMessageForKeyboardArbitrary", RecordKind::Keyboard);
  if (!message) return nullptr;
  put_u32(data_of(message), key_code);
  put_u32(data_of(message) + 4, direction);
  return message;
}

void* button(std::uint32_t code, std::uint32_t operation, std::uint32_t target) {
  auto* message = new_message("IndigoHIDMessageForButton", RecordKind::Button);
  if (!message) return nullptr;
  put_u32(data_of(message), code);
  put_u32(data_of(message) + 4, operation);
  put_u32(data_of(message) + 8, target);
  return message;
}

void* hid_arbitrary(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage, std::uint32_t operation) {
  auto* message = new_message("IndigoHIDMessageForHIDArbitrary", RecordKind::Arbitrary);
  if (!message) return nullptr;
  put_u32(data_of(message), target);
  put_u32(data_of(message) + 4, usage_page);
  put_u32(data_of(message) + 8, usage);
  put_u32(data_of(message) + 12, operation);
  return message;
}

void* digital_crown(double delta) {
  auto* message = new_message("IndigoHIDMessageForDigitalCrownEvent", RecordKind::Crown);
  if (message) put_f64(data_of(message), delta);
  return message;
}

void* scroll(std::int64_t first, std::int64_t second, double x, double y, double z) {
  auto* message = new_message("IndigoHIDMessageForScrollEvent", RecordKind::Scroll);
  if (!message) return nullptr;
  std::uint8_t* data = data_of(message);
  // The signed integers travel as their two's complement bits, and the decoder casts them back, so
  // -1 survives the round trip.
  put_u64(data, static_cast<std::uint64_t>(first));
  put_u64(data + 8, static_cast<std::uint64_t>(second));
  put_f64(data + 16, x);
  put_f64(data + 24, y);
  put_f64(data + 32, z);
  return message;
}

}  // namespace kelmora::platform::coresim::indigo
