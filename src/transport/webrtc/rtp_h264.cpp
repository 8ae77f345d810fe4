/*
 * Turns an H.264 access unit into RTP packets in two separate steps. Cutting the byte stream into
 * payloads depends on no stream state, so its result can be reused, while stamping draws on one
 * packetizer's sequence number and time stamp. Each header built uses up one sequence number, but
 * the time stamp moves only once per access unit, after the last header. Headers must therefore be
 * made in sending order, one access unit at a time.
 */
#include "transport/webrtc/rtp_h264.hpp"

#include <algorithm>
#include <random>
#include <string_view>

namespace kelmora::transport::webrtc {
namespace {
// Must equal the size of RtpHeader, since the payload room is worked out from it.
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kFuA = 28;

// One engine per thread, seeded once, so concurrent callers need no lock.
std::uint32_t random_u32() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>{}(engine);
}
}  // namespace

H264Packetizer::H264Packetizer(std::uint8_t payload_type, std::uint32_t ssrc)
    : H264Packetizer(payload_type, ssrc, static_cast<std::uint16_t>(random_u32()), random_u32()) {}

// The payload type is cut to seven bits because the eighth bit of that header byte carries the
// marker.
H264Packetizer::H264Packetizer(std::uint8_t payload_type, std::uint32_t ssrc, std::uint16_t first_sequence,
                               std::uint32_t first_timestamp)
    : payload_type_(payload_type & 0x7f), ssrc_(ssrc), sequence_(first_sequence), timestamp_(first_timestamp) {}

// Writes the fields in network byte order and uses up one sequence number, which wraps from 65535
// to 0. The time stamp is left alone so that all packets of a frame share it.
RtpHeader H264Packetizer::header(bool marker) {
  RtpHeader out{};
  out[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type_);
  out[2] = static_cast<std::uint8_t>(sequence_ >> 8);
  out[3] = static_cast<std::uint8_t>(sequence_);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(timestamp_ >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ssrc_ >> (24 - 8 * i));
  ++sequence_;
  return out;
}

// Payload room is 1200 - 12 = 1188 bytes, and a fragment gives two of those to its indicator and
// FU header. A 3000-byte NAL unit loses its own header byte and the other 2999 are cut into 1186,
// 1186 and 627. The splitter leaves out empty units, so reading the first byte is valid.
std::vector<std::vector<std::uint8_t>> h264_rtp_payloads(std::span<const std::uint8_t> annex_b) {
  constexpr std::size_t payload_room = H264Packetizer::kMtu - kHeaderSize;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (auto nal : annex_b_nal_units(annex_b)) {
    if (nal.size() <= payload_room) {
      payloads.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // FU-A: the NAL header's F and NRI bits go to the indicator, its type to the FU header.
    std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFuA);
    std::uint8_t type = nal[0] & 0x1f;
    auto rest = nal.subspan(1);
    constexpr std::size_t fragment_room = payload_room - 2;
    bool first = true;
    while (!rest.empty()) {
      auto take = std::min(fragment_room, rest.size());
      bool end = take == rest.size();
      std::vector<std::uint8_t> payload;
      payload.reserve(take + 2);
      payload.push_back(indicator);
      // The start bit goes on the first fragment and the end bit on the last. A unit that gets
      // here has at least 1188 bytes after its header, more than one fragment holds, so the two
      // bits never meet. For NAL header 0x65 the three FU headers are 0x85, 0x05 and 0x45.
      payload.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
      payload.insert(payload.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      payloads.push_back(std::move(payload));
      rest = rest.subspan(take);
      first = false;
    }
  }
  return payloads;
}

std::vector<RtpHeader> H264Packetizer::headers(std::size_t count, std::uint32_t time_advance) {
  std::vector<RtpHeader> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(header(i + 1 == count));  // the marker on the last
  // Runs even when count is 0, so a frame without packets still takes up its time; the sum wraps
  // modulo 2^32.
  timestamp_ += time_advance;
  return out;
}

std::vector<std::vector<std::uint8_t>> H264Packetizer::stamp(const std::vector<std::vector<std::uint8_t>>& payloads,
                                                             std::uint32_t time_advance) {
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(payloads.size());
  for (const auto& head : headers(payloads.size(), time_advance)) {
    // The number of packets built so far is also the index of the payload that belongs to this
    // header.
    const auto& payload = payloads[packets.size()];
    std::vector<std::uint8_t> packet;
    packet.reserve(head.size() + payload.size());
    packet.insert(packet.end(), head.begin(), head.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    packets.push_back(std::move(packet));
  }
  return packets;
}

std::vector<std::vector<std::uint8_t>> H264Packetizer::packetize(std::span<const std::uint8_t> annex_b,
                                                                 std::uint32_t time_advance) {
  return stamp(h264_rtp_payloads(annex_b), time_advance);
}

// The returned spans point into the input, which must outlive them. Bytes before the first start
// code are dropped, because close does nothing until a start is known. For 00 00 00 01 67 42 00 00
// 01 68 the units are 67 42 and 68.
std::vector<std::span<const std::uint8_t>> annex_b_nal_units(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> units;
  // Positions just after each start code.
  std::size_t i = 0, n = data.size();
  std::size_t start = std::string_view::npos;
  auto close = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    // A four-byte start code leaves one zero byte at the end of the previous unit.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.push_back(data.subspan(start, end - start));
  };
  while (i + 2 < n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  // The last unit has no start code after it, so the end of the data closes it.
  close(n);
  return units;
}

std::uint32_t rtp_time_advance(std::uint64_t duration_us) {
  auto units = duration_us * H264Packetizer::kClockRate / 1'000'000;
  // 16667 microseconds give 1500 units. A duration of 0 is raised to 1 so that the next frame
  // still gets a different time stamp.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(units, 1, 0xffffffffULL));
}

}  // namespace kelmora::transport::webrtc
