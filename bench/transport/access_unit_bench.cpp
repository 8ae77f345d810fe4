// Per-viewer cost of one frame before packetization: the decoder-sync test, the conversion of
// a length-prefixed sample to one Annex-B access unit (the only per-viewer copy) and the split
// into the NAL units the packetizer sends. A ~1 MB key frame (four IDR slices) and a ~30 KB
// delta frame, with a realistic avcC record.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/support/goal.hpp"
#include "transport/webrtc/h264_sample.hpp"

namespace {

using kelmora::transport::packet::FramePacket;
using V = std::vector<std::uint8_t>;

// Length-prefixed NAL units of type `type` totalling about `bytes`, with random payload that
// holds no zero bytes (so no start-code emulation needs escaping).
V sample(std::size_t bytes, std::size_t units, std::uint8_t type) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(1, 255);
  V out;
  const std::size_t each = bytes / units;
  for (std::size_t u = 0; u < units; ++u) {
    out.insert(out.end(), {static_cast<std::uint8_t>(each >> 24), static_cast<std::uint8_t>(each >> 16),
                           static_cast<std::uint8_t>(each >> 8), static_cast<std::uint8_t>(each), type});
    for (std::size_t i = 1; i < each; ++i) out.push_back(static_cast<std::uint8_t>(byte(random)));
  }
  return out;
}

FramePacket frame(bool key) {
  FramePacket p;
  p.keyframe = key;
  p.decoder_config = V{1, 0x42, 0xC0, 0x33, 0xFF, 0xE1, 0, 10, 0x67, 0x42, 0xC0, 0x33, 0x8C, 0x8D, 0x40, 0x28, 0x02, 0xDD,
                       1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  p.data = key ? sample(1'000'000, 4, 0x65) : sample(30'000, 1, 0x41);
  return p;
}

void convert(benchmark::State& state, bool key) {
  const auto packet = frame(key);
  for (auto _ : state) {
    bool sync = kelmora::transport::webrtc::h264_frame_is_decoder_sync(packet);
    auto au = kelmora::transport::webrtc::h264_annex_b_access_unit(packet);
    auto units = kelmora::transport::webrtc::split_annex_b_nal_units(*au);
    benchmark::DoNotOptimize(sync);
    benchmark::DoNotOptimize(units.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.data.size()));
}

void BM_KeyFrame1MB(benchmark::State& state) { convert(state, true); }
void BM_DeltaFrame30KB(benchmark::State& state) { convert(state, false); }
BENCHMARK(BM_KeyFrame1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaFrame30KB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kelmora::bench::no_goals();
  return 0;
}
