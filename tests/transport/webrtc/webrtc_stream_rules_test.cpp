// The media stream's own rules: RTP packetization of H.264, sample durations, write budgets,
// pacing, and the per-device stream registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>

#include "transport/webrtc/frame_writer.hpp"
#include "transport/webrtc/internal/rtp_buffers.hpp"
#include "transport/webrtc/h264_sample.hpp"
#include "transport/webrtc/media_stream_registry.hpp"
#include "transport/webrtc/rtp_h264.hpp"
#include "transport/webrtc/stream_timing.hpp"

namespace kelmora::transport::webrtc {
namespace {

using NalBytes = std::vector<std::uint8_t>;

NalBytes nal(std::uint8_t header, std::size_t size) {
  NalBytes unit(size);
  unit[0] = header;
  for (std::size_t i = 1; i < size; ++i) unit[i] = static_cast<std::uint8_t>(i * 7 + 1) | 1;
  return unit;
}

NalBytes annex_b(const std::vector<NalBytes>& units, bool four_byte = true) {
  NalBytes out;
  for (const auto& unit : units) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::uint16_t seq(const NalBytes& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
std::uint32_t ts(const NalBytes& p) { return std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7]; }
bool marker(const NalBytes& p) { return p[1] & 0x80; }

// Depacketizes single-NAL and FU-A packets back into NAL units.
std::vector<NalBytes> depacketize(const std::vector<NalBytes>& packets) {
  std::vector<NalBytes> units;
  for (const auto& p : packets) {
    std::uint8_t indicator = p[12];
    if ((indicator & 0x1f) != 28) {
      units.emplace_back(p.begin() + 12, p.end());
      continue;
    }
    std::uint8_t fu = p[13];
    if (fu & 0x80) units.push_back({static_cast<std::uint8_t>((indicator & 0xe0) | (fu & 0x1f))});
    units.back().insert(units.back().end(), p.begin() + 14, p.end());
  }
  return units;
}

TEST(H264Packetizer, SmallAndLargeUnitsRoundTripWithinTheMtu) {
  // SPS, PPS, a 5000-byte IDR slice: two single-NAL packets and FU-A fragments.
  std::vector<NalBytes> units = {nal(0x67, 20), nal(0x68, 4), nal(0x65, 5000)};
  H264Packetizer packetizer(102, 0x11223344, 65534, 4294967000u);
  auto packets = packetizer.packetize(annex_b(units), 3000);

  ASSERT_GE(packets.size(), 7u);
  EXPECT_EQ(depacketize(packets), units);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_LE(p.size(), H264Packetizer::kMtu);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1] & 0x7f, 102);
    EXPECT_EQ(seq(p), static_cast<std::uint16_t>(65534 + i));  // wraps past 65535
    EXPECT_EQ(ts(p), 4294967000u);
    EXPECT_EQ(marker(p), i + 1 == packets.size());
    EXPECT_EQ(p[8], 0x11);
    EXPECT_EQ(p[11], 0x44);
  }
  // FU-A start and end bits: exactly one start and one end fragment.
  auto fragments = std::count_if(packets.begin(), packets.end(), [](const NalBytes& p) { return (p[12] & 0x1f) == 28; });
  EXPECT_EQ(fragments, static_cast<long>(packets.size()) - 2);
  EXPECT_TRUE(packets[2][13] & 0x80);
  EXPECT_TRUE(packets.back()[13] & 0x40);
  EXPECT_EQ(packets.back()[13] & 0x80, 0);

  // The next frame: one time stamp later by the advance (wrapping), sequence continues.
  auto next = packetizer.packetize(annex_b({nal(0x41, 100)}, false), 3000);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(ts(next[0]), static_cast<std::uint32_t>(4294967000u + 3000u));
  EXPECT_EQ(seq(next[0]), static_cast<std::uint16_t>(seq(packets.back()) + 1));
  EXPECT_TRUE(marker(next[0]));
}

// Viewers of one device share the frame's payloads, cut once; each stamps its own header.
TEST(H264Packetizer, StreamsShareOneFramesPayloadsAndStampTheirOwnHeaders) {
  packet::FramePacket frame;
  frame.data = annex_b({nal(0x41, 3000)});
  auto first = shared_rtp_payloads(frame);
  auto second = shared_rtp_payloads(frame);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->get(), second->get()) << "cut once";
  // A stream's packets: its own headers beside the frame's payloads.
  auto sent = [](H264Packetizer& packetizer, const packet::FramePacket::RtpPayloads& payloads) {
    auto headers = packetizer.headers(payloads.size(), 3000);
    RtpPackets packets{headers, payloads, 0};
    std::vector<NalBytes> out;
    for (std::size_t i = 0; i < packets.size(); ++i) out.push_back(packets.joined(i));
    return out;
  };
  H264Packetizer a(102, 1, 100, 5000), b(102, 2, 7, 9);
  H264Packetizer reference(102, 1, 100, 5000);
  EXPECT_EQ(sent(a, **first), reference.packetize(frame.data, 3000));
  auto other = sent(b, **second);
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(seq(other[0]), 7);
  EXPECT_EQ(ts(other[2]), 9u);
  EXPECT_EQ(other[0][11], 2);
  EXPECT_EQ(depacketize(other), std::vector<NalBytes>{nal(0x41, 3000)});

  packet::FramePacket empty_key;
  empty_key.keyframe = true;
  empty_key.data = {0, 0, 0, 5, 0x65, 1, 2, 3, 4};  // length-prefixed, no decoder configuration
  auto refused = shared_rtp_payloads(empty_key);
  EXPECT_EQ(refused.ok(), h264_annex_b_access_unit(empty_key).ok()) << "the conversion's verdict is passed on";
}

// The write budget bounds the sending: a frame whose payloads took longer to cut than its whole
// budget (a large key frame on a loaded machine) is still sent, not dropped before its first
// packet. The frame is made large enough, on this machine, to take three times the budget.
TEST(FrameWriter, AFrameThatTookItsBudgetToPrepareIsStillSent) {
  const Micros frame_duration(16'666);
  const auto budget = write_budget(true, false, frame_duration);
  auto frame_of = [](std::size_t nals) {
    NalBytes data;
    data.reserve(nals * 9);
    for (std::size_t i = 0; i < nals; ++i) data.insert(data.end(), {0, 0, 0, 1, 0x41, 1, 2, 3, 4});
    auto made = std::make_shared<packet::FramePacket>();
    made->data = std::move(data);
    return made;
  };
  // The probe stays alive, so that the frame's memory is as new to the process as the probe's was.
  std::size_t nals = 50'000;
  std::shared_ptr<packet::FramePacket> probe;
  for (;; nals *= 2) {
    probe = frame_of(nals);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(shared_rtp_payloads(*probe).ok());
    if (std::chrono::steady_clock::now() - began >= 3 * budget || nals >= 6'400'000) break;
  }
  auto frame = frame_of(nals);
  H264Packetizer packetizer(102, 1, 100, 5000);
  std::size_t written = 0;
  RtpWriter writer = [&](const RtpPackets& packets) -> error::Result<void> {
    written += packets.size();
    return {};
  };
  auto outcome = write_frame_sample_with_timeout(frame_duration, writer, packetizer, *frame, true, frame_duration);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, FrameWrite::Written) << nals << " NAL units";
  EXPECT_EQ(written, nals);
}

// Each viewer's buffer is its own header block and a reference to the frame's one payload
// block; a write into one viewer's packet downstream copies instead of changing the others'.
TEST(H264Packetizer, ViewersBuffersReferenceTheFramesPayloadBlocks) {
  packet::FramePacket frame;
  frame.data = annex_b({nal(0x67, 20), nal(0x65, 2500)});
  auto made = shared_rtp_payloads(frame);
  ASSERT_TRUE(made.ok());
  auto payloads = std::move(*made);
  const auto& shared = *payloads;
  ASSERT_EQ(shared.size(), 4u);  // the parameter set and three fragments
  H264Packetizer a(102, 1, 100, 5000), b(102, 2, 7, 9);
  auto headers_a = a.headers(shared.size(), 3000), headers_b = b.headers(shared.size(), 3000);
  // The second viewer's chunk starts at the frame's second packet.
  RtpPackets chunk_a{headers_a, shared, 0};
  RtpPackets chunk_b{std::span<const RtpHeader>(headers_b).subspan(1), shared, 1};
  auto* list_a = internal::rtp_buffer_list(chunk_a, 42 * GST_MSECOND);
  auto* list_b = internal::rtp_buffer_list(chunk_b, GST_CLOCK_TIME_NONE);
  ASSERT_EQ(gst_buffer_list_length(list_a), 4u);
  ASSERT_EQ(gst_buffer_list_length(list_b), 3u);
  auto bytes = [](GstBuffer* buffer) {
    NalBytes out(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, out.data(), out.size());
    return out;
  };
  for (guint i = 0; i < 4; ++i) {
    GstBuffer* buffer = gst_buffer_list_get(list_a, i);
    ASSERT_EQ(gst_buffer_n_memory(buffer), 2u) << i;
    EXPECT_EQ(gst_buffer_peek_memory(buffer, 1), shared.memory(i)) << "the shared block itself, not a copy";
    EXPECT_EQ(bytes(buffer), chunk_a.joined(i)) << i;
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 42 * GST_MSECOND);
  }
  GstBuffer* second = gst_buffer_list_get(list_b, 0);
  EXPECT_EQ(gst_buffer_peek_memory(second, 1), shared.memory(1));
  EXPECT_EQ(bytes(second), chunk_b.joined(0));
  EXPECT_EQ(seq(bytes(second)), 8) << "the viewer's own sequence";

  // A downstream element writes into the first viewer's packet.
  const NalBytes before(shared[1].begin(), shared[1].end());
  GstBuffer* written = gst_buffer_copy(gst_buffer_list_get(list_a, 1));
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(written, &map, GST_MAP_WRITE));
  map.data[20] ^= 0xff;
  gst_buffer_unmap(written, &map);
  EXPECT_EQ(NalBytes(shared[1].begin(), shared[1].end()), before);
  EXPECT_EQ(bytes(second), chunk_b.joined(0));

  // A block outlives the frame while the stack holds a packet of it.
  GstBuffer* held = gst_buffer_ref(gst_buffer_list_get(list_b, 2));
  gst_buffer_unref(written);
  gst_buffer_list_unref(list_a);
  gst_buffer_list_unref(list_b);
  const auto expected = chunk_b.joined(2);
  frame.rtp_payloads.reset();
  payloads.reset();
  EXPECT_EQ(bytes(held), expected);
  gst_buffer_unref(held);
}

TEST(H264Packetizer, UnitsThatExactlyFillAPacketAreNotFragmented) {
  for (std::size_t size : {1188u, 1189u}) {
    H264Packetizer packetizer(96, 1, 0, 0);
    auto packets = packetizer.packetize(annex_b({nal(0x65, size)}), 1);
    EXPECT_EQ(packets.size(), size == 1188 ? 1u : 2u) << size;
    for (const auto& p : packets) EXPECT_LE(p.size(), H264Packetizer::kMtu);
    EXPECT_EQ(depacketize(packets), std::vector<NalBytes>{nal(0x65, size)});
  }
}

TEST(H264Packetizer, RandomStartAndEmptyInput) {
  H264Packetizer a(96, 1), b(96, 1);
  H264Packetizer c(96, 1);
  // Three random 16-bit starts that all agree would be a broken generator.
  EXPECT_FALSE(a.next_sequence() == b.next_sequence() && b.next_sequence() == c.next_sequence());
  auto before = a.next_timestamp();
  EXPECT_TRUE(a.packetize(NalBytes{0, 0, 0, 1}, 90).empty());
  EXPECT_EQ(a.next_timestamp(), before + 90);
}

TEST(StreamTiming, TimeAdvanceInClockUnits) {
  EXPECT_EQ(rtp_time_advance(33'333), 2999u);
  EXPECT_EQ(rtp_time_advance(16'667), 1500u);
  EXPECT_EQ(rtp_time_advance(0), 1u);
  EXPECT_EQ(rtp_time_advance(100'000'000'000'000ull), 0xffffffffu);
}

TEST(StreamTiming, RealtimeSampleDurationFromTheFpsSetting) {
  struct Case {
    std::optional<std::string_view> setting;
    long long micros;
  };
  const Case cases[] = {{std::nullopt, 16'666}, {"", 16'666}, {"+", 16'666}, {"30", 33'333}, {"+60", 16'666},
                        {"240", 4'166},         {"1000", 4'166}, {"5", 66'666}, {" 30", 16'666}, {"30fps", 16'666},
                        {"-30", 16'666},        {"99999999999", 16'666}};
  for (const auto& c : cases)
    EXPECT_EQ(realtime_sample_duration(c.setting).count(), c.micros) << (c.setting ? *c.setting : "<unset>");
}

TEST(StreamTiming, SampleClockOutsideRealtimeFollowsTimeStamps) {
  SampleClock clock(false, false, Micros(16'666));
  EXPECT_EQ(clock.next(1'000'000).count(), 16'667);  // no previous frame
  EXPECT_EQ(clock.next(1'033'333).count(), 33'333);
  EXPECT_EQ(clock.next(1'033'333).count(), 16'667);  // equal
  EXPECT_EQ(clock.next(1'000'000).count(), 16'667);  // decreasing
  EXPECT_EQ(clock.next(1'500'000).count(), 100'000);  // clamped up
  EXPECT_EQ(clock.next(1'500'100).count(), 1'000);    // clamped down

  SampleClock realtime(true, false, Micros(33'333));
  EXPECT_EQ(realtime.next(1).count(), 33'333);
  EXPECT_EQ(realtime.next(900'000).count(), 33'333);

  SampleClock android(true, true, Micros(33'333));
  EXPECT_EQ(android.next(1'000'000).count(), 33'333);
  EXPECT_EQ(android.next(1'010'000).count(), 10'000);
}

TEST(StreamTiming, WriteBudgets) {
  using std::chrono::milliseconds;
  EXPECT_EQ(write_budget(false, true, Micros(16'666)), milliseconds(120));
  EXPECT_EQ(write_budget(true, true, Micros(33'333)), milliseconds(90));
  EXPECT_EQ(write_budget(true, false, Micros(33'333)).count(), 66'666);
  EXPECT_EQ(write_budget(true, false, Micros(16'666)), milliseconds(45));
  EXPECT_EQ(write_budget(true, false, Micros(66'666)).count(), 133'332);
}

TEST(StreamTiming, PacingSpreadsLargeFramesOutsideRealtime) {
  auto plan = pacing_plan(false, 40, Micros(33'000));
  EXPECT_EQ(plan.packets_per_chunk, 5u);
  EXPECT_EQ(plan.pause.count(), 4'125);
  int pauses = 0;
  for (std::size_t k = 1; k <= 40; ++k) pauses += plan.pause_after(k, 40);
  EXPECT_EQ(pauses, 7);  // after 5, 10, ..., 35

  EXPECT_EQ(pacing_plan(false, 11, Micros(33'000)).packets_per_chunk, 0u);
  EXPECT_EQ(pacing_plan(true, 400, Micros(33'000)).packets_per_chunk, 0u);
  // Few chunks for a short frame; the pause is held within 1..5 ms.
  auto short_frame = pacing_plan(false, 12, Micros(2'000));
  EXPECT_EQ(short_frame.packets_per_chunk, 12u);
  EXPECT_EQ(short_frame.pause.count(), 2'000);
  auto long_frame = pacing_plan(false, 12, Micros(100'000));
  EXPECT_EQ(long_frame.packets_per_chunk, 2u);  // 25 chunks cut to 11
  EXPECT_EQ(long_frame.pause.count(), 5'000);
}

TEST(MediaStreamRegistry, SameClientReplacesAndAnonymousStreamsGo) {
  WebRtcMediaStreams streams;
  auto anonymous = streams.register_stream("dev", std::nullopt, true);
  auto first = streams.register_stream("dev", std::string_view("client"), true);
  auto other_device = streams.register_stream("other", std::string_view("client"), true);
  EXPECT_TRUE(anonymous.stop->received());  // a client's offer ends anonymous streams
  EXPECT_FALSE(first.stop->received());
  EXPECT_FALSE(other_device.stop->received());

  int woken = 0;
  first.stop->listen([&] { ++woken; });
  auto second = streams.register_stream("dev", std::string_view("  client "), true);
  EXPECT_TRUE(first.stop->received());
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(second.stop->received());
  EXPECT_EQ(streams.count("dev"), 1u);
  // The replaced stream's client is still watching through the newer stream.
  EXPECT_TRUE(streams.has_client("dev", "client"));
  EXPECT_FALSE(streams.has_client("other-device", "someone"));

  // Anonymous offers replace nobody.
  auto third = streams.register_stream("dev", std::nullopt, true);
  auto blank = streams.register_stream("dev", std::string_view("   "), true);
  EXPECT_FALSE(second.stop->received());
  EXPECT_FALSE(third.stop->received());
  EXPECT_EQ(streams.count("dev"), 3u);

  // Clearing removes without a stop; an empty device leaves the table.
  streams.clear("dev", second.stop);
  streams.clear("dev", third.stop);
  streams.clear("dev", blank.stop);
  EXPECT_FALSE(second.stop->received());
  EXPECT_EQ(streams.count("dev"), 0u);
  streams.clear("nowhere", blank.stop);
}

TEST(MediaStreamRegistry, TheSeventeenthStreamStopsTheOldest) {
  WebRtcMediaStreams streams;
  std::vector<WebRtcMediaStreamRegistration> held;
  for (int i = 0; i < 17; ++i) held.push_back(streams.register_stream("dev", std::nullopt, true));
  EXPECT_EQ(streams.count("dev"), 16u);
  EXPECT_TRUE(held[0].stop->received());
  for (int i = 1; i < 17; ++i) EXPECT_FALSE(held[i].stop->received()) << i;
  // A listener installed after the stop hears it at once.
  bool heard = false;
  held[0].stop->listen([&] { heard = true; });
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace kelmora::transport::webrtc
