/*
 * Encodes and decodes Indigo message bytes. The put and get helpers fix the byte order;
 * message_size checks the header and tells how long the message must be; decode compares that with
 * the bytes it has, then turns one or two records into a typed Message. Two records are accepted
 * only as a pair of touches, the second becoming second_contact.
 */
#include "platform/coresim/indigo_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelmora::platform::coresim::indigo {

// Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_f64(std::uint8_t* at, double value) {
  std::uint64_t bits;
  // memcpy takes the bits of the double without breaking the aliasing rules, and put_u64 then
  // gives them the same byte order as integers.
  std::memcpy(&bits, &value, sizeof bits);
  put_u64(at, bits);
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one; this undoes
  // put_u32.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
double get_f64(const std::uint8_t* at) {
  std::uint64_t bits = get_u64(at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Needs only the header to be present: the result is the size the header calls for, and the caller
// must still compare it with the bytes at hand.
error::Result<std::size_t> message_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFirstRecordOffset) {
    return error::Error(fmt::format("Indigo message of {} bytes is shorter than its header", bytes.size()));
  }
  std::uint32_t record_size = get_u32(bytes.data() + kRecordSizeOffset);
  std::uint8_t count = bytes[kRecordCountOffset];
  if (record_size != kRecordSize) return error::Error(fmt::format("Indigo record size {} is not 128", record_size));
  if (count < 1 || count > 2) return error::Error(fmt::format("Indigo record count {} is not 1 or 2", count));
  // One record gives the header plus 128 bytes, two give the header plus 256.
  return kFirstRecordOffset + kRecordSize * count;
}

namespace {

TouchRecord decode_touch(const std::uint8_t* data, bool pixels) {
  TouchRecord t;
  t.contact_id = get_u32(data + 0);
  t.contact_role = get_u32(data + 4);
  t.event_type = get_u32(data + 8);
  t.x = get_f64(data + 12);
  t.y = get_f64(data + 20);
  t.target = get_u32(data + 28);
  t.edge = get_u32(data + 32);
  t.has_second_point = get_u32(data + 36) != 0;
  t.width = get_f64(data + 40);
  t.height = get_f64(data + 48);
  t.second_x = get_f64(data + 56);
  t.second_y = get_f64(data + 64);
  if (pixels) {
    // A width below 1, or NaN, divides by 1 instead, which keeps zero out of the division. With
    // width 400, x = 200 becomes 0.5; with width 0 it stays 200 and the clamp below makes it 1.
    double w = t.width >= 1 ? t.width : 1;
    double h = t.height >= 1 ? t.height : 1;
    t.x /= w;
    t.y /= h;
    t.second_x /= w;
    t.second_y /= h;
  }
  // NaN is the one value unequal to itself; std::clamp would let it through, so it is turned into
  // 0 first. Both points end in 0 to 1 whether or not they came as pixels.
  auto clamp = [](double v) { return v != v ? 0.0 : std::clamp(v, 0.0, 1.0); };
  t.x = clamp(t.x);
  t.y = clamp(t.y);
  t.second_x = clamp(t.second_x);
  t.second_y = clamp(t.second_y);
  return t;
}

// Reads at fixed offsets without a length check, so the caller must have made sure that a whole
// record lies at `record`.
error::Result<Event> decode_record(const std::uint8_t* record, bool pixels) {
  const std::uint8_t* data = record + kEventDataOffset;
  auto kind = get_u32(record);
  switch (static_cast<RecordKind>(kind)) {
    case RecordKind::Touch: return Event(decode_touch(data, pixels));
    case RecordKind::Keyboard: return Event(KeyboardRecord{get_u32(data), get_u32(data + 4)});
    case RecordKind::Button: return Event(ButtonRecord{get_u32(data), get_u32(data + 4), get_u32(data + 8)});
    case RecordKind::Arbitrary:
      return Event(ArbitraryRecord{get_u32(data), get_u32(data + 4), get_u32(data + 8), get_u32(data + 12)});
    case RecordKind::Crown: return Event(CrownRecord{get_f64(data)});
    case RecordKind::Scroll:
      return Event(ScrollRecord{static_cast<std::int64_t>(get_u64(data)), static_cast<std::int64_t>(get_u64(data + 8)),
                                get_f64(data + 16), get_f64(data + 24), get_f64(data + 32)});
    case RecordKind::Service: return Event(ServiceRecord{get_u32(data)});
  }
  // Reached for any kind without a case above; the switch has no default, so the number read from
  // the message is reported here.
  return error::Error(fmt::format("unknown Indigo record kind {}", kind));
}

}  // namespace

error::Result<Message> decode(std::span<const std::uint8_t> bytes) {
  auto size = message_size(bytes);
  if (!size.ok()) return std::move(size).error();
  // Must come before any record is read. Bytes beyond the computed size are accepted and ignored.
  if (bytes.size() < *size) {
    return error::Error(fmt::format("Indigo message of {} bytes is shorter than its {} records", bytes.size(),
                                    bytes[kRecordCountOffset]));
  }
  Message message;
  message.record_count = bytes[kRecordCountOffset];
  const std::uint8_t* first = bytes.data() + kFirstRecordOffset;
  // The message takes its time from the first record; a second record's own stamp is not read.
  message.timestamp_ns = get_u64(first + 4);
  // A one-record touch is a builder's own message (pixels); a two-record one is the packet.
  bool pixels = message.record_count == 1;
  auto event = decode_record(first, pixels);
  if (!event.ok()) return std::move(event).error();
  message.event = std::move(*event);
  if (message.record_count == 2) {
    auto second = decode_record(first + kRecordSize, false);
    if (!second.ok()) return std::move(second).error().context("Indigo record 2");
    auto* touch = std::get_if<TouchRecord>(&*second);
    // Both sides are checked, so a keyboard record followed by a touch fails just as a touch
    // followed by a keyboard record does.
    if (!touch || !std::holds_alternative<TouchRecord>(message.event)) {
      return error::Error("a two-record Indigo message must hold two touch records");
    }
    message.second_contact = *touch;
  }
  return message;
}

// Keyboard, crown, scroll and service records carry no target field, so they give none, which
// differs from a target of 0.
std::optional<std::uint32_t> target_of(const Event& event) {
  if (auto* t = std::get_if<TouchRecord>(&event)) return t->target;
  if (auto* b = std::get_if<ButtonRecord>(&event)) return b->target;
  if (auto* a = std::get_if<ArbitraryRecord>(&event)) return a->target;
  return std::nullopt;
}

}  // namespace kelmora::platform::coresim::indigo
