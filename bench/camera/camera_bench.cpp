// Camera frame writes against the 33 ms frame budget at 30 fps: PublishBGRA from 640x360,
// 1280x720 and 1920x1080 sources and the placeholder draw; and the latency from a source frame
// handed to the writer to an app-side reader (the simulated app's polling reader) holding a
// whole copy, at 30 fps, as median and p99.
// Goals: each write within the frame budget; source to reader median within one frame interval.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "bench/support/goal.hpp"
#include "camera/segment.hpp"
#include "platform/camera/segment_reader.hpp"

namespace {

using namespace kelmora::camera;
using Clock = std::chrono::steady_clock;
constexpr double kBudgetMs = 33.333;

// The figures of the last run of each benchmark, for the goals printed after the table.
std::map<std::string, double> write_ms;
double latency_median_ms = -1;

std::unique_ptr<Segment> segment(const char* tag) {
  auto made = Segment::create("/km-cam-bench-" + std::string(tag) + "-" + std::to_string(::getpid()), MirrorMode::automatic);
  if (!made.ok()) std::abort();
  return std::move(*made);
}

//! The share of the 33 ms frame budget one write takes, in per cent.
void budget(benchmark::State& state, const std::string& what, Clock::duration spent) {
  const double each_ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(state.iterations());
  state.counters["budget_pct"] = 100.0 * each_ms / kBudgetMs;
  write_ms[what] = each_ms;
}

void publish(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint8_t> picture(std::size_t{w} * h * 4, 0x7F);
  auto out = segment("publish");
  const auto began = Clock::now();
  for (auto _ : state) out->publish_bgra(picture.data(), w, h, std::size_t{w} * 4, KindCode::video, "bench");
  budget(state, "frame write " + std::to_string(w) + "x" + std::to_string(h), Clock::now() - began);
}
BENCHMARK(publish)->Args({640, 360})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void placeholder(benchmark::State& state) {
  auto out = segment("placeholder");
  std::uint64_t frame = 0;
  const auto began = Clock::now();
  for (auto _ : state) out->draw_placeholder(frame++);
  budget(state, "placeholder draw", Clock::now() - began);
}
BENCHMARK(placeholder)->Unit(benchmark::kMillisecond);

// 1280x720 frames at 30 per second; each carries its number in the blue and green bytes of
// its first pixel (the writer makes alpha opaque). The reader
// polls as the simulated app does (a 10 ms pause between looks).
void latency(benchmark::State& state) {
  auto out = segment("latency");
  auto reader = kelmora::platform::camera::SegmentReader::open(out->name());
  if (!reader.ok()) std::abort();
  constexpr int kFrames = 150;
  std::vector<Clock::time_point> handed(kFrames + 1);
  std::vector<double> latencies;
  for (auto _ : state) {
    latencies.clear();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      std::vector<std::uint8_t> picture(1280 * 720 * 4);
      auto due = Clock::now();
      for (int n = 1; n <= kFrames; ++n) {
        picture[0] = static_cast<std::uint8_t>(n & 0xFF);
        picture[1] = static_cast<std::uint8_t>(n >> 8);
        handed[n] = Clock::now();
        out->publish_bgra(picture.data(), 1280, 720, 1280 * 4, KindCode::video, "latency");
        due += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(due);
      }
      done = true;
    });
    int last = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto frame = (*reader)->read();
      if (!frame) continue;
      const int n = frame->pixels[0] | frame->pixels[1] << 8;
      if (n == last || n < 1 || n > kFrames) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - handed[n]).count());
      last = n;
    }
    writer.join();
  }
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["median_ms"] = latency_median_ms = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["frames_seen"] = static_cast<double>(latencies.size());
}
BENCHMARK(latency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [what, ms] : write_ms)
    kelmora::bench::goal_at_most((what + ": one write (the 30 fps frame budget)").c_str(), ms, kBudgetMs, "ms");
  if (latency_median_ms >= 0)
    kelmora::bench::goal_at_most("source to reader at 30 fps: median (one frame interval)", latency_median_ms, kBudgetMs,
                                 "ms");
  return 0;
}
