#include "transport/webrtc/frame_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "transport/webrtc/h264_sample.hpp"

namespace kelmora::transport::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "kelmora::webrtc";

// Guards the payloads of the frames in flight; a frame's are made under its stripe.
std::mutex& payload_stripe(const packet::FramePacket& frame) {
  static std::array<std::mutex, 16> stripes;
  return stripes[(reinterpret_cast<std::uintptr_t>(&frame) >> 6) % stripes.size()];
}

// Writes the frame's packets within `budget`; false when the budget cut it short. The budget
// bounds the sending, from the first packet on, and the first packets always go: a frame is never
// dropped whole because making its payloads, or a thread that waited for a core, took the time.
error::Result<bool> write_until(Micros duration, const RtpWriter& writer, H264Packetizer& packetizer,
                                const packet::FramePacket& frame, bool realtime, Micros budget) {
  auto payloads = shared_rtp_payloads(frame);
  if (!payloads.ok()) return error::Error(payloads.error());
  const auto& shared = **payloads;
  // Only the headers are this stream's own; the payloads stay the frame's.
  auto headers = packetizer.headers(shared.size(), rtp_time_advance(static_cast<std::uint64_t>(duration.count())));
  auto plan = pacing_plan(realtime, headers.size(), duration);
  // The packets between two pauses (all of them without pauses) go out together.
  const std::size_t chunk = plan.packets_per_chunk != 0 ? plan.packets_per_chunk : headers.size();
  const auto deadline = Clock::now() + budget;
  for (std::size_t k = 0; k < headers.size(); k += chunk) {
    if (k > 0 && Clock::now() >= deadline) return false;
    const std::size_t end = std::min(k + chunk, headers.size());
    auto written = writer(RtpPackets{std::span<const RtpHeader>(headers).subspan(k, end - k), shared, k});
    if (!written.ok()) return written.error();
    if (plan.pause_after(end, headers.size())) std::this_thread::sleep_until(std::min(Clock::now() + plan.pause, deadline));
  }
  return true;
}

}  // namespace

error::Result<std::shared_ptr<const packet::FramePacket::RtpPayloads>, std::string> shared_rtp_payloads(
    const packet::FramePacket& frame) {
  std::lock_guard lock(payload_stripe(frame));
  if (frame.rtp_payloads) return frame.rtp_payloads;
  auto access_unit = h264_annex_b_access_unit(frame);
  if (!access_unit.ok()) return access_unit.error();
  auto made = std::make_shared<const packet::FramePacket::RtpPayloads>(h264_rtp_payloads(*access_unit));
  frame.rtp_payloads = made;
  return std::shared_ptr<const packet::FramePacket::RtpPayloads>(std::move(made));
}

error::Result<FrameWrite> write_frame_sample_with_timeout(Micros duration, const RtpWriter& writer,
                                                          H264Packetizer& packetizer, const packet::FramePacket& frame,
                                                          bool realtime, Micros realtime_duration) {
  auto budget = write_budget(realtime, frame.keyframe, realtime_duration);
  auto start = Clock::now();
  auto complete = write_until(duration, writer, packetizer, frame, realtime, budget);
  if (!complete.ok()) return complete.error();
  if (*complete) return FrameWrite::Written;
  logging::warn(kTarget, "WebRTC frame write timed out: elapsed_ms={} threshold_ms={} keyframe={} realtime={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(budget).count(), frame.keyframe, realtime);
  return FrameWrite::TimedOut;
}

}  // namespace kelmora::transport::webrtc
