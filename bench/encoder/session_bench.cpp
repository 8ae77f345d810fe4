// The whole native session path, per frame: a simulated device in its own device host process
// redraws after a touch, the display bridge takes the new surface, the private session offers
// it to the H.264 encoder (scaling, colour conversion, encoding) and the encoded frame reaches
// a C frame callback through zrp_native_session_*. Next to it, ffmpeg's libx264 (ultrafast,
// zerolatency) encodes the same device pictures, captured from the surface, in the same run.
//
// Reported per case: the encoder's own latency per frame (submission to output, median and
// p99), input-to-callback latency (HID delivery and the device's redraw included), and this
// process's CPU time per frame (bridge, session, encoder, callback; the device host's drawing
// is the simulator's, not ours). Realtime mode at 60 frames per second.
//
// Usage: encoder_session_bench [frames]   (default 240)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/goal.hpp"
#include "env/settings.hpp"
#include "native/encoder/encoder_settings.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/coresim/surface.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "process/run.hpp"
#include "text/json.hpp"
#include "zrp_native.h"

namespace {

using namespace kelmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Length of the input path, of the captured clip and of the loop ffmpeg plays. run_ffmpeg works
// out its repeats from this count, not from the size of the raw file.
constexpr int kDistinctPictures = 30;

// max_edge is text because main puts it in the environment before the case's session is created.
struct Case {
  const char* name;
  const char* device_type;
  const char* max_edge;
  //! Typed keys change the picture (an Apple TV takes no touches); else a moving touch.
  bool keys;
};

// RUSAGE_SELF sums all threads of this process and leaves out other processes, so the encoder's
// threads count here and ffmpeg's do not. Only the difference of two readings is used.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Blocks for about `span` while running main queue work. Call it on the thread that main() had the
// queue adopt.
void turn_main(std::chrono::milliseconds span) { platform::dispatch::main_queue().run_until(Clock::now() + span); }

// Runs `f` on a worker while this (main) thread turns the run loop.
template <class F>
auto off_main(F f) {
  // launch::async is required: a deferred task would never report ready, and the loop below would
  // turn forever.
  auto done = std::async(std::launch::async, std::move(f));
  while (done.wait_for(0s) != std::future_status::ready) turn_main(10ms);
  // Returns the worker's result, or rethrows its exception here. The worker has finished by now,
  // so `f` may capture the caller's locals by reference.
  return done.get();
}

// Meeting point of the session's callback and the bench thread; `mutex` guards every field below
// it. The session holds its address, so it has to outlive the registration.
struct Receiver {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t frames = 0;
  std::int32_t width = 0, height = 0;
  Clock::time_point last;

  static void callback(const zrp_native_frame* frame, void* user_data) {
    auto* self = static_cast<Receiver*>(user_data);
    // Both buffers are given back on each call, since the bench needs only the count, the size and
    // the time. Without the releases every frame would leave its bytes held.
    zrp_native_release_shared_bytes(frame->decoder_config);
    zrp_native_release_shared_bytes(frame->sample);
    std::lock_guard lock(self->mutex);
    ++self->frames;
    self->width = frame->width;
    self->height = frame->height;
    // Stamped on arrival, not by the waiter, so the time the bench thread takes to wake up stays
    // out of the path latency.
    self->last = Clock::now();
    self->changed.notify_all();
  }
  // Read `count` before sending the input: a frame that arrives before the wait begins then still
  // satisfies it. Returns false when `limit` passes with no newer frame.
  bool wait_beyond(std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return frames > count; });
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

// The touch point of step `i`: a path across the screen that repeats every kDistinctPictures.
std::pair<double, double> point(int i) {
  // 7 and 30 share no factor, so the 30 heights all differ and successive points are always apart.
  // Step 1 is (0.22, 0.393), step 5 is (0.30, 0.367); x ends at 0.78 before the path starts again.
  const int k = i % kDistinctPictures;
  return {0.2 + 0.6 * k / kDistinctPictures, 0.3 + 0.4 * ((k * 7) % kDistinctPictures) / kDistinctPictures};
}

// width and height are the encoded size, source_* the captured surface's. `frames` counts the
// steps answered in time, which can be fewer than asked for. A non-empty `error` means the numbers
// are not to be used.
struct Measured {
  double encode_median_ms = 0, encode_p99_ms = 0, path_median_ms = 0, path_p99_ms = 0, cpu_ms_per_frame = 0;
  std::int32_t width = 0, height = 0, source_width = 0, source_height = 0;
  int frames = 0;
  std::string error;
};

Measured run_session(const std::string& udid, bool keys, int frames, const std::filesystem::path& raw) {
  Measured m;
  char* error = nullptr;
  // Created on a worker so that this thread can keep serving the main queue during the call.
  zrp_native_session* session = off_main([&] { return zrp_native_session_create(udid.c_str(), &error); });
  if (!session) {
    m.error = error ? error : "session creation failed";
    zrp_native_free_string(error);
    return m;
  }
  Receiver receiver;
  // Registered before the start, so that the first frames are counted too.
  zrp_native_session_set_frame_callback(session, &Receiver::callback, &receiver);
  if (!off_main([&] { return zrp_native_session_start(session, &error); })) {
    // The text is copied into `m.error` before the C string is freed.
    m.error = error ? error : "start failed";
    zrp_native_free_string(error);
    zrp_native_session_destroy(session);
    return m;
  }
  // A second connection, used only to read the surface for ffmpeg's clip. If it fails, the steps
  // still run and the session is still measured, but no picture is written.
  auto device = platform::coresim::connect_device(udid);
  // One input that changes the picture.
  auto step = [&](int i) {
    // Key codes run from 4 to 29 and start again at i = 26, so neighbouring steps send different
    // keys. Send results are ignored; an input without effect shows up as a timeout in
    // wait_beyond.
    if (keys) {
      (void)zrp_native_session_send_key(session, static_cast<std::uint16_t>(4 + i % 26), 0, nullptr);
    } else {
      (void)zrp_native_session_send_touch(session, "moved", point(i).first, point(i).second, nullptr);
    }
  };
  // Capture pass (not measured): the pictures of the touch path, for ffmpeg.
  {
    // The stream closes at the end of this block, which flushes the clip long before ffmpeg opens
    // it. Opening it also empties a file left by an earlier case.
    std::ofstream out(raw, std::ios::binary);
    (void)zrp_native_session_send_touch(session, "began", point(0).first, point(0).second, nullptr);
    for (int i = 0; i < kDistinctPictures; ++i) {
      std::uint64_t before;
      {
        // The callback writes the count from outside this thread's control, hence the lock; it is
        // dropped before the step so the callback can get in.
        std::lock_guard lock(receiver.mutex);
        before = receiver.frames;
      }
      step(i);
      (void)receiver.wait_beyond(before, 2s);
      if (!device.ok()) continue;
      auto frame = (*device)->surface()->lock_front();
      if (!frame) continue;
      // The last captured picture sets the size. ffmpeg is given one size for the whole file, so
      // the pictures must all share it.
      m.source_width = static_cast<std::int32_t>(frame->width());
      m.source_height = static_cast<std::int32_t>(frame->height());
      // Written row by row because the stride may exceed the visible row, and raw video has no
      // padding: 1179 pixels give exactly 4716 bytes.
      for (std::int32_t y = 0; y < m.source_height; ++y)
        out.write(reinterpret_cast<const char*>(frame->pixels() + static_cast<std::size_t>(y) * frame->stride()),
                  static_cast<std::streamsize>(frame->width()) * 4);
    }
  }

  // The two lists can differ in length: a frame without a usable latency in the stats adds to
  // path_ms only.
  std::vector<double> encode_ms, path_ms;
  const double cpu_start = cpu_seconds();
  // One input at a time: the next is sent after a frame has come or 2 s have passed. The capture
  // pass has already run the session, so its start-up falls before cpu_start.
  for (int i = 0; i < frames; ++i) {
    std::uint64_t before;
    {
      std::lock_guard lock(receiver.mutex);
      before = receiver.frames;
    }
    const auto sent = Clock::now();
    step(i);
    // A step that times out adds no sample, but its CPU time stays in the total, which is divided
    // by the answered steps only.
    if (!receiver.wait_beyond(before, 2s)) continue;
    {
      std::lock_guard lock(receiver.mutex);
      path_ms.push_back(std::chrono::duration<double, std::milli>(receiver.last - sent).count());
    }
    // The caller owns this string and frees it after parsing. Null becomes an empty object, and
    // the checks below skip anything without a numeric latency. Microseconds become milliseconds:
    // 8300 gives 8.3.
    char* stats = zrp_native_session_video_encoder_stats(session);
    auto json = kelmora::json::parse_nlohmann(stats ? stats : "{}", false);
    zrp_native_free_string(stats);
    if (json.is_object() && json.contains("latestEncodeLatencyUs") && json["latestEncodeLatencyUs"].is_number())
      encode_ms.push_back(json["latestEncodeLatencyUs"].get<double>() / 1000.0);
  }
  // Read before the closing touch and the teardown, so neither is charged to the frames. The stats
  // calls in the loop are included.
  const double cpu = cpu_seconds() - cpu_start;
  (void)zrp_native_session_send_touch(session, "ended", 0.5, 0.5, nullptr);
  m.frames = static_cast<int>(path_ms.size());
  m.cpu_ms_per_frame = m.frames ? cpu * 1000.0 / m.frames : 0;
  m.encode_median_ms = percentile(encode_ms, 0.5);
  m.encode_p99_ms = percentile(encode_ms, 0.99);
  m.path_median_ms = percentile(path_ms, 0.5);
  m.path_p99_ms = percentile(path_ms, 0.99);
  {
    // The callback is still registered here, so the size needs the lock.
    std::lock_guard lock(receiver.mutex);
    m.width = receiver.width;
    m.height = receiver.height;
  }
  // Unhooked before `receiver` goes out of scope, as the session holds a pointer to it.
  zrp_native_session_set_frame_callback(session, nullptr, nullptr);
  zrp_native_session_destroy(session);  // on the main thread: its window work runs inline
  return m;
}

struct FfmpegMeasured {
  double cpu_ms_per_frame = 0;
  std::string error;
};

// Encodes the captured clip at the session's output size and bit rate, so run_session has to come
// first. The encoded output is thrown away; the CPU time comes from the line that -benchmark
// prints.
FfmpegMeasured run_ffmpeg(const std::filesystem::path& raw, const Measured& source, std::int64_t bit_rate, int frames) {
  FfmpegMeasured m;
  // Rounded up, then cut by -frames:v. 100 frames need 4 plays, passed as 3 because -stream_loop
  // counts the repeats after the first.
  const int loops = (frames + kDistinctPictures - 1) / kDistinctPictures;
  // Order matters to ffmpeg: options before -i describe the headerless input, those after it the
  // output. That is why -pix_fmt appears twice.
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-benchmark", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                std::to_string(source.source_width) + "x" + std::to_string(source.source_height),
                                "-r", "60", "-stream_loop", std::to_string(loops - 1), "-i", raw.string(),
                                "-frames:v", std::to_string(frames)};
  // Scaling is part of the session's work, so ffmpeg does it too and pays for it, but only where
  // the sizes differ.
  if (source.width != source.source_width || source.height != source.source_height) {
    args.push_back("-vf");
    args.push_back("scale=" + std::to_string(source.width) + ":" + std::to_string(source.height) + ":flags=bilinear");
  }
  const std::string rate = std::to_string(bit_rate / 1000) + "k";
  for (const char* a : {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                        "-profile:v", "baseline"})
    args.emplace_back(a);
  // A buffer equal to the maximum rate holds one second of video. The null format discards the
  // result.
  for (const std::string& a : {std::string("-b:v"), rate, std::string("-maxrate"), rate, std::string("-bufsize"), rate,
                               std::string("-f"), std::string("null"), std::string("-")})
    args.push_back(a);
  auto output = process::run("/usr/bin/ffmpeg", args, {.stdin_text = std::nullopt, .timeout = std::chrono::minutes(5)});
  if (!output.ok()) {
    m.error = output.error().to_string();
    return m;
  }
  // The matches point into output->stderr_text, so `output` must live until they have been
  // converted.
  std::smatch match;
  const std::regex bench("bench: utime=([0-9.]+)s stime=([0-9.]+)s");
  if (!output->success() || !std::regex_search(output->stderr_text, match, bench)) {
    m.error = "ffmpeg failed: " + output->stderr_text.substr(0, 400);
    return m;
  }
  // 1.2 s user and 0.12 s system over 240 frames give 5.5 ms per frame.
  m.cpu_ms_per_frame = (std::stod(match[1]) + std::stod(match[2])) * 1000.0 / frames;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 30 frames; text that is not a number counts as 0 and so gives 30 as well.
  const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 240;
  // The process id keeps runs at the same time out of each other's directories.
  const auto dir = std::filesystem::temp_directory_path() / ("kelmora-session-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "Devices");
  // Set ahead of the catalog, the device set and the sessions, which are all created further down.
  env::set("KELMORA_PLATFORM_ROOT", KELMORA_BENCH_OVERLAY);
  env::set("KELMORA_DEVICE_SET", (dir / "Devices").string());
  env::set("KELMORA_REALTIME_STREAM", "1");
  env::set("KELMORA_REALTIME_FPS", "60");
  // Has to precede the first turn_main, which runs this queue from the current thread.
  platform::dispatch::main_queue().adopt_current_thread();

  const Case cases[] = {
      {"iPhone 1179x2556 -> 1440 edge", "iPhone 15", "1440", false},
      {"1920x1080", "Apple TV", "1920", true},
  };
  std::printf("session bench: %d frames per case, realtime 60 fps, device host -> bridge -> session -> encoder -> C "
              "callback\n",
              frames);
  std::printf("%-30s %-10s %9s %9s %9s %9s %11s | %11s | %9s\n", "case", "encoded", "enc med", "enc p99", "path med",
              "path p99", "cpu ms/frm", "ffmpeg cpu", "cpu ratio");
  // Becomes 1 when a case cannot be completed. The goals printed at the end do not change it.
  int status = 0;
  struct Verdict {
    const char* name;
    double cpu_ratio;
    double median_ms;
  };
  std::vector<Verdict> verdicts;
  auto catalog = platform::coresim::load_device_catalog();
  if (!catalog.ok()) {
    std::fprintf(stderr, "session bench: %s\n", catalog.error().to_string().c_str());
    return 1;
  }
  platform::coresim::DeviceSet set(dir / "Devices");
  for (const Case& c : cases) {
    env::set("KELMORA_REALTIME_MAX_EDGE", c.max_edge);
    const auto* type = catalog->device_type(c.device_type);
    if (!type) {
      std::printf("%-30s no device type %s\n", c.name, c.device_type);
      status = 1;
      continue;
    }
    auto created = set.create(std::string("Bench ") + c.device_type, *type, *catalog->runtime_for_family(type->family));
    // The order of the tests matters: created->udid exists only if creation succeeded.
    if (!created.ok() || !platform::coresim::boot_device(set, created->udid).ok()) {
      std::printf("%-30s device did not boot\n", c.name);
      status = 1;
      continue;
    }
    const auto raw = dir / "frames.bgra";
    const Measured ours = run_session(created->udid, c.keys, frames, raw);
    (void)platform::coresim::shutdown_device(set, created->udid);
    if (!ours.error.empty()) {
      std::printf("%-30s session: %s\n", c.name, ours.error.c_str());
      status = 1;
      continue;
    }
    // Worked out from the size the session really delivered, with the realtime settings, so both
    // encoders aim at the same rate.
    const auto bit_rate = native::encoder::average_bit_rate(
        ours.width, ours.height, native::encoder::bits_per_pixel(true), native::encoder::bit_rate_floor(true));
    const FfmpegMeasured theirs = run_ffmpeg(raw, ours, bit_rate, frames);
    std::filesystem::remove(raw);
    char encoded[32];
    std::snprintf(encoded, sizeof encoded, "%dx%d", ours.width, ours.height);
    // The session's own figures are still printed when ffmpeg fails; without a ratio the case gets
    // no verdict.
    if (!theirs.error.empty()) {
      std::printf("%-30s %-10s %9.2f %9.2f %9.2f %9.2f %11.2f | ffmpeg: %s\n", c.name, encoded, ours.encode_median_ms,
                  ours.encode_p99_ms, ours.path_median_ms, ours.path_p99_ms, ours.cpu_ms_per_frame,
                  theirs.error.c_str());
      status = 1;
      continue;
    }
    std::printf("%-30s %-10s %9.2f %9.2f %9.2f %9.2f %11.2f | %11.2f | %9.2f   (%d frames)\n", c.name, encoded,
                ours.encode_median_ms, ours.encode_p99_ms, ours.path_median_ms, ours.path_p99_ms,
                ours.cpu_ms_per_frame, theirs.cpu_ms_per_frame, ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame,
                ours.frames);
    // Kept until the table is complete, so that the goal lines follow it together.
    verdicts.push_back({c.name, ours.cpu_ms_per_frame / theirs.cpu_ms_per_frame, ours.encode_median_ms});
  }
  std::filesystem::remove_all(dir);
  std::printf("times in ms; the cpu ratio covers the whole session path\n");
  for (const Verdict& v : verdicts) {
    // 1.10 allows ten percent more CPU than ffmpeg: 5.5 ms against 5.0 ms just reaches it. The
    // latency goal uses the encoder's median, not the input-to-callback time.
    bench::goal_at_most((std::string(v.name) + ": cpu per frame, ratio to ffmpeg").c_str(), v.cpu_ratio, 1.10, "x");
    bench::goal_at_most((std::string(v.name) + ": median encode latency (one 60 fps interval)").c_str(), v.median_ms,
                        16.67, "ms", true);
  }
  return status;
}
