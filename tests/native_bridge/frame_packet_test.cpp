/*
 * Checks how a native frame record, which lends its buffers, becomes a shared packet that owns
 * copies. The Producer helper sends a frame through the native record builder and makes the packet
 * inside the callback, as the record's buffers are lent for that call. After each delivery it
 * checks that the buffers' reference counts are back to one. The tests compare the two packet
 * makers, session and Android, which treat sequence numbers and codec text differently.
 */
#include "native/frame_packet.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "native/records/frame_record.hpp"
#include "native/records/shared_bytes.hpp"
#include "native/runtime/shared_data.hpp"

namespace kelmora::native::bridge {

using transport::packet::SharedFramePacket;
namespace {

using native::Ref;
using native::SharedData;

// Delivers one native frame record (through the native layer's own record builder) and turns
// it into a packet inside the callback, as a producer does.
struct Producer {
  // Each Ref holds the one reference that is expected to be left after a delivery; a count above
  // one would mean a leaked buffer.
  Ref<SharedData> sample = SharedData::create({0, 0, 0, 2, 0x65, 0x88});
  Ref<SharedData> config = SharedData::create({1, 0x42, 0xC0, 0x1F});
  native::capi::FrameValues frame;

  Producer() {
    frame.sequence = 41;
    frame.pts_us = 33'333;
    frame.is_keyframe = true;
    frame.width = 1280;
    frame.height = 720;
    frame.codec = "avc1.42c01f";
    frame.decoder_config = native::capi::OwnedBytes(config.get());
    frame.sample = native::capi::OwnedBytes(sample.get());
  }

  SharedFramePacket deliver(const std::function<SharedFramePacket(const zrp_native_frame&)>& make) {
    SharedFramePacket out;
    // The native side takes a plain function pointer and a user pointer, so the capturing function
    // is passed by address and called through a lambda without captures. It lives on this stack
    // frame, which works because the delivery is over before deliver returns.
    std::function<void(const zrp_native_frame&)> receive = [&](const zrp_native_frame& record) { out = make(record); };
    native::capi::deliver_frame(
        frame, [](const zrp_native_frame* r, void* user) { (*static_cast<decltype(receive)*>(user))(*r); }, &receive);
    // Whatever became of the frame, the receiver's references are gone again.
    EXPECT_EQ(sample->reference_count(), 1u);
    EXPECT_EQ(config->reference_count(), 1u);
    return out;
  }
  SharedFramePacket session() { return deliver(session_frame_packet); }
  // The sequence given here takes the place of the record's own 41, so android(1) makes packet 1.
  SharedFramePacket android(std::uint64_t sequence) {
    return deliver([sequence](const zrp_native_frame& r) { return android_frame_packet(r, sequence); });
  }
};

TEST(FramePacket, CopiesTheRecordAndReleasesItsBuffers) {
  Producer producer;
  auto packet = producer.session();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->sequence, 41u);
  EXPECT_EQ(packet->timestamp_us, 33'333u);
  EXPECT_TRUE(packet->keyframe);
  EXPECT_EQ(packet->width, 1280u);
  EXPECT_EQ(packet->height, 720u);
  EXPECT_EQ(packet->codec, "avc1.42c01f");
  EXPECT_EQ(packet->decoder_config, (std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F}));
  EXPECT_EQ(packet->data, (std::vector<std::uint8_t>{0, 0, 0, 2, 0x65, 0x88}));
  EXPECT_NE(packet->data.data(), producer.sample->data());  // a copy, not the lent bytes

  // The Android source numbers its packets itself.
  EXPECT_EQ(producer.android(1)->sequence, 1u);
}

TEST(FramePacket, EmptySampleGivesNoPacketAndEmptyConfigNone) {
  Producer empty_sample;
  empty_sample.frame.sample = {};
  // The native builder drops such a frame; a record that arrives anyway must still be released.
  zrp_native_frame record{};
  record.sample = {nullptr, 0, nullptr};
  // A record arrives with a reference of its own for the receiver to give back. This call adds it
  // by hand, making the count two, and session_frame_packet has to bring it down to one although
  // it returns no packet.
  empty_sample.config->retain();
  record.decoder_config = {empty_sample.config->data(), empty_sample.config->size(),
                           native::capi::opaque_owner(empty_sample.config.get())};
  EXPECT_EQ(session_frame_packet(record), nullptr);
  EXPECT_EQ(empty_sample.config->reference_count(), 1u);

  Producer no_config;
  no_config.frame.decoder_config = {};
  no_config.frame.is_keyframe = false;
  auto packet = no_config.session();
  ASSERT_NE(packet, nullptr);
  // An empty configuration becomes none rather than an empty vector, and does not stop the packet
  // from being made.
  EXPECT_EQ(packet->decoder_config, std::nullopt);
  EXPECT_FALSE(packet->keyframe);
}

// The session maker trims the text, replaces invalid bytes and turns blank text into none. The
// Android maker keeps valid text exactly, spaces and newline included, and gives none for invalid
// UTF-8. A missing or unusable codec still yields a packet in both.
TEST(FramePacket, CodecTextDiffersBetweenTheProducers) {
  struct Case {
    std::optional<std::string> codec;
    std::optional<std::string> session;
    std::optional<std::string> android;
  } cases[] = {
      {"  avc1.640028 \n", "avc1.640028", "  avc1.640028 \n"},
      {std::string("avc1.\xff" "42"), "avc1.\xEF\xBF\xBD" "42", std::nullopt},
      {"   ", std::nullopt, "   "},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Producer producer;
    producer.frame.codec = c.codec;
    EXPECT_EQ(producer.session()->codec, c.session) << c.codec.value_or("<none>");
    EXPECT_EQ(producer.android(7)->codec, c.android) << c.codec.value_or("<none>");
  }
}

TEST(FramePacket, HoldersShareOnePacket) {
  Producer producer;
  SharedFramePacket first = producer.session();
  // Copies the pointer and not the frame, so dropping the first holder leaves the data in place
  // with one holder.
  SharedFramePacket second = first;
  EXPECT_EQ(first.get(), second.get());
  first.reset();
  EXPECT_EQ(second->data.size(), 6u);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace kelmora::native::bridge
