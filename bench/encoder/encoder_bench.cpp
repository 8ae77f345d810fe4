// Per-frame encode latency and CPU per frame of the H.264 encoder, next to ffmpeg's libx264
// (ultrafast, zerolatency) encoding the same raw frames in the same run.
//
// The frames go straight into the encoder (H264Encoder), the stage a native streaming session
// drives; session_bench.cpp measures the whole native session path around it.
// Latency is the time from offering a picture to its encoded frame (scaling, colour conversion
// and encoding), one picture at a time; CPU is the process's user + system time per frame.
//
// Usage: encoder_bench [frames]   (default 240; 30 distinct pictures, repeated)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "bench/support/goal.hpp"
#include "env/settings.hpp"
#include "native/encoder/encoder_settings.hpp"
#include "native/encoder/h264_encoder.hpp"
#include "platform/media/media_clock.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "process/run.hpp"

namespace {

using namespace kelmora;
namespace media = platform::media;
using Clock = std::chrono::steady_clock;

constexpr int kDistinctPictures = 30;

struct Case {
  const char* name;
  std::int32_t width, height;  // source picture
  const char* max_edge;        // KELMORA_REALTIME_MAX_EDGE for the run
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Moving bars over a gradient, with a different phase per picture, like a scrolling screen.
void paint(media::PixelBuffer& buffer, int phase) {
  for (std::int32_t y = 0; y < buffer.height(); ++y) {
    auto row = buffer.row(y);
    for (std::int32_t x = 0; x < buffer.width(); ++x) {
      std::uint8_t* p = row.data() + static_cast<std::size_t>(x) * 4;
      const bool bar = ((y + phase * 12) / 48) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(bar ? 240 : x / 8);
      p[1] = static_cast<std::uint8_t>((y + phase * 12) / 6);
      p[2] = static_cast<std::uint8_t>(bar ? 40 : (x + y) / 16);
      p[3] = 255;
    }
  }
}

struct Measured {
  double median_ms = 0, p99_ms = 0, cpu_ms_per_frame = 0, fps = 0;
  std::int32_t width = 0, height = 0;
};

Measured run_ours(const std::vector<std::shared_ptr<media::PixelBuffer>>& pictures, int frames) {
  std::mutex mutex;
  std::condition_variable done;
  int outputs = 0;
  Measured m;
  native::encoder::H264Encoder::Options options;
  options.realtime_stream = true;
  options.mode_word = "auto";
  // A manual media clock moved one frame interval per picture, so pacing never holds a picture
  // back and each latency is the encoder's own work.
  auto clock = std::make_shared<media::ManualMediaClock>();
  options.clock = clock;
  auto encoder = native::encoder::H264Encoder::create(
      [&](const native::encoder::EncodedFrame& frame) {
        std::lock_guard lock(mutex);
        m.width = static_cast<std::int32_t>(frame.width);
        m.height = static_cast<std::int32_t>(frame.height);
        ++outputs;
        done.notify_all();
      },
      options);
  // One warm-up picture builds the compression session outside the measurement. It is not the
  // first measured one: the picture submitted last, offered again, is a refresh, which waits for
  // the end of its slot on this clock (or for a new picture to take its place).
  auto offer_and_wait = [&](const std::shared_ptr<media::PixelBuffer>& picture, int expected) {
    clock->advance(33'334);
    encoder->encode_pixel_buffer(picture);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outputs >= expected; });
  };
  offer_and_wait(pictures.back(), 1);
  std::vector<double> latencies;
  latencies.reserve(frames);
  const double cpu_start = cpu_seconds();
  const auto wall_start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto start = Clock::now();
    offer_and_wait(pictures[static_cast<std::size_t>(i) % pictures.size()], i + 2);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  m.cpu_ms_per_frame = (cpu_seconds() - cpu_start) * 1000.0 / frames;
  m.fps = frames / wall;
  encoder->invalidate();
  std::sort(latencies.begin(), latencies.end());
  m.median_ms = latencies[latencies.size() / 2];
  m.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return m;
}

struct FfmpegMeasured {
  double cpu_ms_per_frame = 0, fps = 0;
  std::string error;
};

FfmpegMeasured run_ffmpeg(const std::filesystem::path& raw, const Case& c, native::encoder::FrameSize target,
                          std::int64_t bit_rate, int frames) {
  FfmpegMeasured m;
  const int loops = (frames + kDistinctPictures - 1) / kDistinctPictures;
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-benchmark", "-f", "rawvideo", "-pix_fmt", "bgra",
                                "-s", std::to_string(c.width) + "x" + std::to_string(c.height), "-r", "30",
                                "-stream_loop", std::to_string(loops - 1), "-i", raw.string(), "-frames:v",
                                std::to_string(frames)};
  if (target.width != c.width || target.height != c.height) {
    args.push_back("-vf");
    args.push_back("scale=" + std::to_string(target.width) + ":" + std::to_string(target.height) + ":flags=bilinear");
  }
  const std::string rate = std::to_string(bit_rate / 1000) + "k";
  for (const char* a : {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline"})
    args.emplace_back(a);
  for (const std::string& a : {std::string("-b:v"), rate, std::string("-maxrate"), rate, std::string("-bufsize"), rate,
                               std::string("-f"), std::string("null"), std::string("-")})
    args.push_back(a);
  const auto start = Clock::now();
  auto output = process::run("/usr/bin/ffmpeg", args, {.stdin_text = std::nullopt, .timeout = std::chrono::minutes(5)});
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!output.ok()) {
    m.error = output.error().to_string();
    return m;
  }
  std::smatch match;
  const std::regex bench("bench: utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s");
  if (!output->success() || !std::regex_search(output->stderr_text, match, bench)) {
    m.error = "ffmpeg failed: " + output->stderr_text.substr(0, 400);
    return m;
  }
  m.cpu_ms_per_frame = (std::stod(match[1]) + std::stod(match[2])) * 1000.0 / frames;
  m.fps = frames / std::stod(match[3]);
  (void)wall;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 240;
  const Case cases[] = {
      {"iPhone 1179x2556 -> 1440 edge", 1179, 2556, "1440"},
      {"1920x1080", 1920, 1080, "1920"},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-encoder-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("encoder bench: %d frames per case, realtime mode, through H264Encoder (not the session path)\n",
              frames);
  std::printf("%-32s %-10s %9s %9s %11s %9s | %11s %9s | %9s\n", "case", "encoded", "median ms", "p99 ms",
              "cpu ms/frm", "fps", "ffmpeg cpu", "fps", "cpu ratio");
  int status = 0;
  struct Verdict {
    const char* name;
    double cpu_ratio;
    double median_ms;
  };
  std::vector<Verdict> verdicts;
  for (const Case& c : cases) {
    env::set("KELMORA_REALTIME_MAX_EDGE", c.max_edge);
    const auto target = native::encoder::target_size(c.width, c.height, native::encoder::max_edge(true));
    const auto bit_rate = native::encoder::average_bit_rate(target.width, target.height,
                                                            native::encoder::bits_per_pixel(true),
                                                            native::encoder::bit_rate_floor(true));
    std::vector<std::shared_ptr<media::PixelBuffer>> pictures;
    const auto raw = dir / "frames.bgra";
    {
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < kDistinctPictures; ++i) {
        auto picture = std::move(*media::PixelBuffer::create(c.width, c.height));
        paint(*picture, i);
        for (std::int32_t y = 0; y < c.height; ++y)
          out.write(reinterpret_cast<const char*>(picture->row(y).data()), picture->row(y).size());
        pictures.push_back(std::move(picture));
      }
    }
    const Measured ours = run_ours(pictures, frames);
    pictures.clear();
    const FfmpegMeasured theirs = run_ffmpeg(raw, c, target, bit_rate, frames);
    std::filesystem::remove(raw);
    char encoded[32];
    std::snprintf(encoded, sizeof encoded, "%dx%d", ours.width, ours.height);
    if (!theirs.error.empty()) {
      std::printf("%-32s %-10s %9.2f %9.2f %11.2f %9.1f | ffmpeg: %s\n", c.name, encoded, ours.median_ms, ours.p99_ms,
                  ours.cpu_ms_per_frame, ours.fps, theirs.error.c_str());
      status = 1;
      continue;
    }
    std::printf("%-32s %-10s %9.2f %9.2f %11.2f %9.1f | %11.2f %9.1f | %9.2f\n", c.name, encoded, ours.median_ms,
                ours.p99_ms, ours.cpu_ms_per_frame, ours.fps, theirs.cpu_ms_per_frame, theirs.fps,
                ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame);
    verdicts.push_back({c.name, ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame, ours.median_ms});
  }
  std::filesystem::remove_all(dir);
  for (const Verdict& v : verdicts) {
    bench::goal_at_most((std::string(v.name) + ": cpu per frame, ratio to ffmpeg").c_str(), v.cpu_ratio, 1.10, "x");
    bench::goal_at_most((std::string(v.name) + ": median encode latency (one 60 fps interval)").c_str(), v.median_ms,
                        16.67, "ms", true);
  }
  return status;
}
