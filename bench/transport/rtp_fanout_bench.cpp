// Per-viewer cost of handing one frame's packets to the stack, side by side: each viewer's packets
// copied whole (its header and a copy of the payload in a vector, then a new buffer filled from
// it, as the write path did) against each viewer's own header block beside a reference to the
// frame's payload block, wrapped once for every viewer (as it does now). A 2.2 KB delta frame
// (four packets, as a 720-edge stream sends) and a 30 KB key frame; the buffers are freed in
// the loop, as the stack frees them once sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "bench/support/goal.hpp"
#include "transport/webrtc/frame_writer.hpp"
#include "transport/webrtc/internal/rtp_buffers.hpp"

namespace {

using kelmora::transport::packet::FramePacket;
using kelmora::transport::webrtc::H264Packetizer;
using kelmora::transport::webrtc::RtpHeader;
using kelmora::transport::webrtc::RtpPackets;
using V = std::vector<std::uint8_t>;

// One Annex-B access unit of one slice of `bytes` (random, without zero bytes).
FramePacket frame(std::size_t bytes, std::uint8_t type) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(1, 255);
  FramePacket p;
  p.keyframe = type == 0x65;
  p.data = {0, 0, 0, 1, type};
  for (std::size_t i = 1; i < bytes; ++i) p.data.push_back(static_cast<std::uint8_t>(byte(random)));
  return p;
}

// The former write: every packet whole in a vector, then copied into a new buffer.
void copied(benchmark::State& state, const FramePacket& frame) {
  auto payloads = *kelmora::transport::webrtc::shared_rtp_payloads(frame);
  std::vector<V> cut;
  for (std::size_t i = 0; i < payloads->size(); ++i) cut.emplace_back((*payloads)[i].begin(), (*payloads)[i].end());
  H264Packetizer packetizer(102, 1);
  for (auto _ : state) {
    auto packets = packetizer.stamp(cut, 3000);
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
    for (const auto& packet : packets) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
      gst_buffer_fill(buffer, 0, packet.data(), packet.size());
      gst_buffer_list_add(list, buffer);
    }
    gst_buffer_list_unref(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * payloads->size()));
}

// The write now: the viewer's headers beside references to the shared payload blocks.
void shared(benchmark::State& state, const FramePacket& frame) {
  auto payloads = *kelmora::transport::webrtc::shared_rtp_payloads(frame);
  H264Packetizer packetizer(102, 1);
  for (auto _ : state) {
    auto headers = packetizer.headers(payloads->size(), 3000);
    GstBufferList* list = kelmora::transport::webrtc::internal::rtp_buffer_list(RtpPackets{headers, *payloads, 0}, 0);
    gst_buffer_list_unref(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * payloads->size()));
}

const FramePacket kDelta = frame(2200, 0x41);
const FramePacket kKey = frame(30'000, 0x65);

void BM_DeltaFrameCopiedPerViewer(benchmark::State& state) { copied(state, kDelta); }
void BM_DeltaFrameSharedPerViewer(benchmark::State& state) { shared(state, kDelta); }
void BM_KeyFrameCopiedPerViewer(benchmark::State& state) { copied(state, kKey); }
void BM_KeyFrameSharedPerViewer(benchmark::State& state) { shared(state, kKey); }
BENCHMARK(BM_DeltaFrameCopiedPerViewer)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DeltaFrameSharedPerViewer)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_KeyFrameCopiedPerViewer)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_KeyFrameSharedPerViewer)->Unit(benchmark::kNanosecond);

// Collects each benchmark's CPU time per frame for the goal: the median of its repetitions when
// it has several, else its one run.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times[name] = run.GetAdjustedCPUTime(), medians.insert(name);
      else if (run.run_type == Run::RT_Iteration && !medians.count(name))
        times[name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> medians;
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  for (const char* kind : {"Delta", "Key"}) {
    auto copy = recorder.times.find(std::string("BM_") + kind + "FrameCopiedPerViewer");
    auto ref = recorder.times.find(std::string("BM_") + kind + "FrameSharedPerViewer");
    if (copy == recorder.times.end() || ref == recorder.times.end() || copy->second <= 0) continue;
    std::string what = std::string(kind == std::string("Delta") ? "a delta frame's" : "a key frame's") +
                       " per-viewer write, shared blocks as a share of whole copies";
    kelmora::bench::goal_at_most(what.c_str(), ref->second / copy->second, 1.0, "x");
  }
  return 0;
}
