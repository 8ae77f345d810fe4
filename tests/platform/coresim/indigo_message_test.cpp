/*
 * Checks the Indigo message builders and the decoder against fixed byte offsets and against each
 * other. A message is a 32-byte head followed by one or two 128-byte records, so it takes 160 or
 * 288 bytes. The tests hand decode() either a builder's 160 bytes or a two-record packet assembled
 * here, then read the typed record out of the resulting variant. Messages from builders are heap
 * blocks that own() takes over.
 */
#include "platform/coresim/indigo_message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_builders.hpp"

namespace kelmora::platform::coresim::indigo {
namespace {

// Builder messages go back through std::free, not delete. unique_ptr skips the deleter for null,
// so a builder that returns none needs no special case.
struct Freed {
  void operator()(void* p) const { std::free(p); }
};
using MessagePtr = std::unique_ptr<std::uint8_t, Freed>;

MessagePtr own(void* message) { return MessagePtr(static_cast<std::uint8_t*>(message)); }

// The display bridge's 288-byte packet around the builder's message.
std::vector<std::uint8_t> touch_packet(const std::uint8_t* base, double x, double y, double x2, double y2) {
  // The records start at 32 and 160, and each payload starts 16 bytes into its record. Hence the
  // copy from base + 48 (32 + 16) and its length of 112 (128 - 16).
  std::vector<std::uint8_t> packet(288, 0);
  put_u32(&packet[24], 128);
  packet[28] = 2;
  for (std::size_t record : {32u, 160u}) {
    put_u32(&packet[record], 11);
    put_u64(&packet[record + 4], 123456789);
    std::memcpy(&packet[record + 16], base + 48, 112);
  }
  // Coordinates go in after the copy, which would otherwise overwrite them. They sit 12 and 20
  // bytes into a payload, so x is at 32 + 16 + 12 = 60 for the first contact and 160 + 16 + 12 =
  // 188 for the second.
  put_f64(&packet[60], x);
  put_f64(&packet[68], y);
  put_f64(&packet[188], x2);
  put_f64(&packet[196], y2);
  put_u32(&packet[176], 1);
  put_u32(&packet[180], 2);
  return packet;
}

TEST(IndigoMessage, MouseBuilderWritesTheDocumentedBytes) {
  Point p{0.25, 0.75};
  auto message = own(mouse_event(&p, nullptr, 0x32, 1, 3, 390, 844));
  ASSERT_TRUE(message);
  const std::uint8_t* m = message.get();
  EXPECT_EQ(get_u32(m + 24), 128u);
  EXPECT_EQ(m[28], 1);
  EXPECT_EQ(get_u32(m + 32), 11u);
  EXPECT_NE(get_u64(m + 36), 0u);  // host time stamp
  EXPECT_EQ(get_u32(m + 48 + 8), 1u);
  EXPECT_EQ(get_f64(m + 48 + 12), 0.25);
  EXPECT_EQ(get_f64(m + 48 + 20), 0.75);
  EXPECT_EQ(get_u32(m + 48 + 28), 0x32u);
  EXPECT_EQ(get_u32(m + 48 + 32), 3u);
  EXPECT_EQ(get_u32(m + 48 + 36), 0u);
  EXPECT_EQ(get_f64(m + 48 + 40), 390.0);
  EXPECT_EQ(get_f64(m + 48 + 48), 844.0);
  EXPECT_EQ(message_size({m, 160}).value(), 160u);
}

TEST(IndigoMessage, DecodesThePacketAsNormalizedContacts) {
  Point p{0.1, 0.2};
  // The base point differs from the packet's points, so stale coordinates from the copied payload
  // would show up below.
  auto base = own(mouse_event(&p, nullptr, 0x32, 1, 0, 390, 844));
  auto one_finger = decode(touch_packet(base.get(), 0.5, 0.25, 0.5, 0.25));
  ASSERT_TRUE(one_finger.ok()) << one_finger.error().message();
  auto& t = std::get<TouchRecord>(one_finger->event);
  EXPECT_EQ(one_finger->record_count, 2u);
  EXPECT_EQ(one_finger->timestamp_ns, 123456789u);
  EXPECT_DOUBLE_EQ(t.x, 0.5);
  EXPECT_DOUBLE_EQ(t.y, 0.25);
  EXPECT_EQ(t.event_type, 1u);
  ASSERT_TRUE(one_finger->second_contact);
  EXPECT_EQ(one_finger->second_contact->contact_id, 1u);
  EXPECT_EQ(one_finger->second_contact->contact_role, 2u);

  auto two_fingers = decode(touch_packet(base.get(), 0.3, 0.4, 0.7, 0.6));
  ASSERT_TRUE(two_fingers.ok());
  EXPECT_DOUBLE_EQ(two_fingers->second_contact->x, 0.7);
  EXPECT_DOUBLE_EQ(two_fingers->second_contact->y, 0.6);
}

TEST(IndigoMessage, ABuildersOwnMessageCarriesPixels) {
  Point p{195, 422}, q{39, 84.4};
  // decode() divides pixel points by the size carried in the message: 195 / 390 and 422 / 844 give
  // 0.5, while 39 / 390 and 84.4 / 844 give 0.1.
  auto message = own(mouse_event(&p, &q, 0x32, 6, 0, 390, 844));
  auto decoded = decode({message.get(), 160});
  ASSERT_TRUE(decoded.ok());
  auto& t = std::get<TouchRecord>(decoded->event);
  EXPECT_DOUBLE_EQ(t.x, 0.5);
  EXPECT_DOUBLE_EQ(t.y, 0.5);
  EXPECT_TRUE(t.has_second_point);
  EXPECT_DOUBLE_EQ(t.second_x, 0.1);
  EXPECT_DOUBLE_EQ(t.second_y, 0.1);
  EXPECT_EQ(t.event_type, 6u);
}

TEST(IndigoMessage, OtherBuildersRoundTrip) {
  auto key = own(keyboard_arbitrary(4, 2));
  // std::get throws when the variant holds another type, so these reads also check which kind of
  // record was decoded.
  auto k = std::get<KeyboardRecord>(decode({key.get(), 160}).value().event);
  EXPECT_EQ(k.key_code, 4u);
  EXPECT_EQ(k.direction, 2u);

  auto arb = own(hid_arbitrary(0x32, 0x0c, 0xe9, 1));
  auto a = std::get<ArbitraryRecord>(decode({arb.get(), 160}).value().event);
  EXPECT_EQ(a.target, 0x32u);
  EXPECT_EQ(a.usage_page, 0x0cu);
  EXPECT_EQ(a.usage, 0xe9u);
  EXPECT_EQ(a.operation, 1u);

  auto btn = own(button(0x191, 2, 0x2));
  auto b = std::get<ButtonRecord>(decode({btn.get(), 160}).value().event);
  EXPECT_EQ(b.code, 0x191u);
  EXPECT_EQ(b.target, 0x2u);

  auto crown = own(digital_crown(-1.5));
  EXPECT_EQ(std::get<CrownRecord>(decode({crown.get(), 160}).value().event).delta, -1.5);

  auto sc = own(scroll(0, 0x34, 0, 2.5, 0));
  auto s = std::get<ScrollRecord>(decode({sc.get(), 160}).value().event);
  EXPECT_EQ(s.second, 0x34);
  EXPECT_EQ(s.y, 2.5);
  auto service = own(create_mouse_service());
  EXPECT_EQ(std::get<ServiceRecord>(decode({service.get(), 160}).value().event).service, 2u);
}

// Each step repairs one field and so exposes the next check: record size, record count, total
// length, record kind. Two records need 32 + 2 * 128 = 288 bytes, so 160 is too short.
TEST(IndigoMessage, RefusesBadFraming) {
  std::vector<std::uint8_t> bytes(160, 0);
  EXPECT_EQ(message_size(bytes).error().message(), "Indigo record size 0 is not 128");
  put_u32(&bytes[24], 128);
  bytes[28] = 3;
  EXPECT_EQ(message_size(bytes).error().message(), "Indigo record count 3 is not 1 or 2");
  bytes[28] = 2;
  EXPECT_EQ(decode(bytes).error().message(), "Indigo message of 160 bytes is shorter than its 2 records");
  bytes[28] = 1;
  put_u32(&bytes[32], 9);
  EXPECT_EQ(decode(bytes).error().message(), "unknown Indigo record kind 9");
}

TEST(IndigoMessage, BuilderCanBeSwitchedToReturnNone) {
  FaultSet f;
  f.null_builders = {"IndigoHIDMessageForButton"};
  ScopedFaults scoped(f);
  EXPECT_EQ(button(1, 1, 0x32), nullptr);
  auto key = own(keyboard_arbitrary(4, 1));
  EXPECT_TRUE(key);
}

}  // namespace
}  // namespace kelmora::platform::coresim::indigo
