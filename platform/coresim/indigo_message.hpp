#pragma once
// The Indigo HID message: the byte layout the simulated SimulatorKit's builders produce, the
// legacy HID client carries to the device host, and the device host decodes. All integers and
// doubles are little-endian; every message is zero-filled before it is written.
//
// Message:
//   offset  size  content
//        0    24  header, zero from the builders (the transport fills it: u32 at 4 = total size)
//       24     4  u32 record size, always 128
//       28     1  u8 record count, 1 or 2
//       29     3  zero
//       32   128  record 1
//      160   128  record 2 (only when the count is 2)
// The message size is 32 + 128 * count: a builder's message is 160 bytes, the display bridge's
// touch packet (two records) 288 bytes.
//
// Record (offsets from the record's start):
//        0     4  u32 record kind (below)
//        4     8  u64 host time stamp (CLOCK_MONOTONIC nanoseconds)
//       12     4  zero
//       16   112  event data (offsets below count from here; packet offset = 48 + x for record 1)
//
// Event data by kind:
//   11 touch      0 u32 contact id (0 first finger, 1 second)   4 u32 contact role (0, 2 second)
//                 8 u32 event type (1 down, 2 up, 6 moved)       12 f64 x        20 f64 y
//                28 u32 target                                   32 u32 edge code (0 none, 1..4)
//                36 u32 has second point (0/1)                   40 f64 width    48 f64 height
//                56 f64 second x                                 64 f64 second y
//      A two-record message (the bridge's packet) carries normalized points (0..1), record 2 being
//      the second contact (the same point as record 1 for a one-finger touch). A one-record
//      message (a builder's message sent unchanged) carries its points in pixels of width x
//      height; "has second point" marks a two-finger touch.
//    1 keyboard   0 u32 key code (USB HID usage)   4 u32 direction (1 down, 2 up)
//    2 button     0 u32 button code   4 u32 operation (1 down, 2 up)   8 u32 target
//    3 arbitrary  0 u32 target   4 u32 usage page   8 u32 usage   12 u32 operation (1 down, 2 up)
//    4 crown      0 f64 delta
//    5 scroll     0 i64 first integer   8 i64 second integer   16 f64 x   24 f64 y   32 f64 z
//    6 service    0 u32 service (1 pointer, 2 mouse)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace kelmora::platform::coresim::indigo {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kRecordSizeOffset = 24;
inline constexpr std::size_t kRecordCountOffset = 28;
inline constexpr std::size_t kFirstRecordOffset = 32;
inline constexpr std::size_t kRecordSize = 128;
inline constexpr std::size_t kEventDataOffset = 16;  // within a record
inline constexpr std::size_t kEventDataSize = 112;
inline constexpr std::size_t kTransportSizeOffset = 4;

enum class RecordKind : std::uint32_t {
  Keyboard = 1,
  Button = 2,
  Arbitrary = 3,
  Crown = 4,
  Scroll = 5,
  Service = 6,
  Touch = 11,
};

//! One decoded record. Touch points are normalized to 0..1 whatever the message carried.
struct TouchRecord {
  std::uint32_t contact_id = 0;
  std::uint32_t contact_role = 0;
  std::uint32_t event_type = 0;
  double x = 0;
  double y = 0;
  std::uint32_t target = 0;
  std::uint32_t edge = 0;
  bool has_second_point = false;
  double second_x = 0;
  double second_y = 0;
  double width = 0;
  double height = 0;
};
struct KeyboardRecord {
  std::uint32_t key_code = 0;
  std::uint32_t direction = 0;
};
struct ButtonRecord {
  std::uint32_t code = 0;
  std::uint32_t operation = 0;
  std::uint32_t target = 0;
};
struct ArbitraryRecord {
  std::uint32_t target = 0;
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  std::uint32_t operation = 0;
};
struct CrownRecord {
  double delta = 0;
};
struct ScrollRecord {
  std::int64_t first = 0;
  std::int64_t second = 0;
  double x = 0;
  double y = 0;
  double z = 0;
};
struct ServiceRecord {
  std::uint32_t service = 0;
};

using Event = std::variant<TouchRecord, KeyboardRecord, ButtonRecord, ArbitraryRecord, CrownRecord, ScrollRecord,
                           ServiceRecord>;

struct Message {
  std::uint64_t timestamp_ns = 0;
  //! Record 1 (and, for a touch packet, the second contact in `second_contact`).
  Event event;
  std::optional<TouchRecord> second_contact;
  std::size_t record_count = 1;
};

//! The size of the message that starts at `bytes` (from its record size and count), or an
//! error when the framing is not one this layout defines.
error::Result<std::size_t> message_size(std::span<const std::uint8_t> bytes);

//! Decodes a whole message. Errors name what is wrong ("unknown record kind 9", …).
error::Result<Message> decode(std::span<const std::uint8_t> bytes);

//! The target a message addresses (touch, button and arbitrary records), if any.
std::optional<std::uint32_t> target_of(const Event& event);

// Little-endian field access shared by the builders, the transport and tests.
void put_u32(std::uint8_t* at, std::uint32_t value);
void put_u64(std::uint8_t* at, std::uint64_t value);
void put_f64(std::uint8_t* at, double value);
std::uint32_t get_u32(const std::uint8_t* at);
std::uint64_t get_u64(const std::uint8_t* at);
double get_f64(const std::uint8_t* at);

}  // namespace kelmora::platform::coresim::indigo
