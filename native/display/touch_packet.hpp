#pragma once
// The display bridge's own 288-byte touch packet, built around the bytes of SimulatorKit's
// mouse-event message (little-endian, zero-filled):
//
//   offset  size  content
//        0    24  zero (message header, filled by the transport)
//       24     4  128, the size of one event record
//       28     1  2 (record count)
//       32   128  record 1: u32 11 | u64 host time | u32 0 | 112 bytes of event data
//      160   128  record 2: record 1 with its event data's first two u32 set to 1 and 2
//
// Record 1's event data is bytes 48..159 of the builder's message with the clamped normalized
// point written over its bytes 12..27 (packet offsets 60 and 68: x then y, doubles). In a
// two-finger packet record 2's point (packet offsets 188 and 196) is the second finger's.
#include <cstddef>
#include <cstdint>

#include "native/display/private_frameworks.hpp"

namespace kelmora::native::display {

inline constexpr std::size_t kTouchPacketSize = 288;
inline constexpr std::uint32_t kTouchTarget = 0x32;

//! IndigoHIDMessageForMouseNSEvent(point, second point, target, event type, edge, width, height).
using MouseEventBuilder = void* (*)(const double* point, const double* second, std::uint32_t target,
                                    std::uint32_t event_type, std::int64_t edge, double width, double height);

//! A new packet (malloc'ed) for one finger at the normalized (x, y); event type 1 when down,
//! else 2. Errors (code 5): the builder missing, returning none, or allocation failing.
BridgeResult<std::uint8_t*> VQCreateIndigoTouchMessage(bool is_down, std::int64_t edge, double x, double y,
                                                       double width, double height);

//! Writes the second finger's normalized point into record 2 of `packet`.
void VQSetSecondTouchPoint(std::uint8_t* packet, double x, double y);

}  // namespace kelmora::native::display
