// The Android stream's read side: the emulator's shared video polled the way the live stream's
// encoder thread polls it, each new frame scaled to the stream size and handed to the native
// raw-frame encoder through its C interface.
//
// 1. next_frame alone against a mapping nobody writes: a full-size copy and the downscales.
// 2. The pipeline at a writer rate of 60 and 120 Hz: a writer thread in this process plays the
//    emulator (1080x2400 BGRA, pixels first, then the counter, on a fixed schedule; the bump is
//    stamped just before the counter is published; the frame word carries the frame's number),
//    a poll thread runs the encoder thread's loop (fixed-rate polls without catch-up, or, as the
//    service, a read as soon as a write wakes it but no sooner than a poll period after the last
//    delivering read; next_frame with the stream's longest edge,
//    encode_bgra), and the encoder's callback stamps and keeps each encoded frame. Latency runs
//    from the writer's counter bump to the callback of the frame that carries it. The writer
//    paints each frame's number into the picture as two bands of blocks (the bits, then their
//    inverse); after the run the encoded frames are decoded and each is matched to the number
//    read back from its own pixels. Each rate runs twice, with the fixed poll schedule alone
//    and with the wake on a write, so that both are measured in one run.
//    Stages of the encoded frames: bump to delivered (the poll saw and copied it), delivered to
//    offer returned (encode_bgra's copy), offer to submission (waiting in the encoder: pacing,
//    the queue hop and the scale; the submission time is the presentation time from a
//    calibrated origin), submission to callback (colour conversion and encode). The encoder's
//    pacing follows the frames: a frame that comes one interval after the last submission goes
//    at once, an earlier one waits for its slot, where a newer frame takes its place; with a
//    writer faster than the pacing rate, the frames in between are replaced, not late.
//    Lost frames: writer frames of the measured window that were never encoded, split into
//    those no poll delivered and those the encoder replaced or held back (pacing). Goals: the
//    median (<= 8 ms), the p99 (< 8.33 ms), no more encoded frames per second than the pacing,
//    and, for a writer within the pacing rate, no frame lost.
//    CPU per encoded frame: the whole process less the writer thread.
//
// Usage: shared_video_bench [seconds per case]   (default 10)
// Settings read as the service reads them: KELMORA_ANDROID_SHARED_VIDEO_POLL_FPS (120),
// KELMORA_REALTIME_FPS (the encoder's pacing, 30), KELMORA_ANDROID_VIDEO_CODEC.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "android/shared_video.hpp"
#include "env/settings.hpp"
#include "platform/devicehost/android_video.hpp"
#include "zrp_native.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace kelmora;
using android::AndroidSharedVideoFrameRequest;
using android::AndroidSharedVideoFrameStream;
using platform::devicehost::android::SharedVideoWriter;

constexpr std::uint32_t kWidth = 1080, kHeight = 2400;
constexpr std::uint32_t kStreamEdge = 1280;  // the balanced profile's longest edge
constexpr int kPictures = 12;
constexpr double kWarmUpSeconds = 1.0;

std::uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

//! Signed, for the stages split at estimated points.
double ms_between(std::uint64_t later_us, std::uint64_t earlier_us) {
  return (static_cast<double>(later_us) - static_cast<double>(earlier_us)) / 1e3;
}

void sleep_until_us(std::uint64_t due_us) {
  timespec ts{static_cast<time_t>(due_us / 1'000'000u), static_cast<long>(due_us % 1'000'000u) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct Stats {
  double median = 0, p99 = 0, mean = 0, max = 0;
  std::size_t count = 0;
};

Stats stats_of(std::vector<double> values) {
  Stats s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.median = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  s.max = values.back();
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / values.size();
  return s;
}

// A scrolling screen: bars over a gradient, a different phase per picture.
std::vector<std::vector<std::uint8_t>> make_pictures() {
  std::vector<std::vector<std::uint8_t>> pictures(kPictures);
  for (int phase = 0; phase < kPictures; ++phase) {
    auto& p = pictures[phase];
    p.resize(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* px = p.data() + (std::size_t{y} * kWidth + x) * 4;
        const std::uint32_t shifted = y + phase * 24;
        const bool bar = (shifted / 64) % 3 == 0;
        px[0] = static_cast<std::uint8_t>(bar ? 230 : x / 5);
        px[1] = static_cast<std::uint8_t>(shifted / 10);
        px[2] = static_cast<std::uint8_t>(bar ? 30 : (x + y) / 14);
        px[3] = 255;
      }
  }
  return pictures;
}

// The frame number painted into a picture: bit b of the number is block b of the first band,
// white for 1, and block b of the second band is its inverse, so a misread is seen.
constexpr int kNumberBits = 16;
constexpr std::uint32_t kBlockWidth = kWidth / kNumberBits, kBandHeight = 96;

void paint_number(std::vector<std::uint8_t>& picture, std::uint64_t number) {
  for (std::uint32_t y = 0; y < 2 * kBandHeight; ++y) {
    const bool inverse = y >= kBandHeight;
    std::uint8_t* row = picture.data() + std::size_t{y} * kWidth * 4;
    for (int b = 0; b < kNumberBits; ++b) {
      const bool one = ((number >> b) & 1u) != inverse;
      std::memset(row + static_cast<std::size_t>(b) * kBlockWidth * 4, one ? 255 : 0, std::size_t{kBlockWidth} * 4);
    }
  }
}

//! The number read back from a decoded picture's luma plane, or none when the bands disagree.
std::optional<std::uint64_t> read_number(const std::uint8_t* luma, int stride, int width, int height) {
  std::uint64_t number = 0;
  for (int b = 0; b < kNumberBits; ++b) {
    const int x = static_cast<int>((b * kBlockWidth + kBlockWidth / 2) * static_cast<std::uint64_t>(width) / kWidth);
    bool bits[2];
    for (int band = 0; band < 2; ++band) {
      const int y = static_cast<int>((band * kBandHeight + kBandHeight / 2) * static_cast<std::uint64_t>(height) / kHeight);
      bits[band] = luma[static_cast<std::ptrdiff_t>(y) * stride + x] >= 128;
    }
    if (bits[0] == bits[1]) return std::nullopt;
    if (bits[0]) number |= std::uint64_t{1} << b;
  }
  return number;
}

std::string segment_name(const char* what) {
  return std::string("kelmora-bench-video-") + what + "-" + std::to_string(::getpid());
}

// ---- 1. next_frame alone ----------------------------------------------------------------------

void bench_next_frame(const std::vector<std::vector<std::uint8_t>>& pictures) {
  auto writer = SharedVideoWriter::create(segment_name("micro"), {.width = kWidth, .height = kHeight});
  if (!writer.ok()) {
    std::fprintf(stderr, "shared video: %s\n", writer.error().to_string().c_str());
    std::exit(1);
  }
  (*writer)->write_frame(pictures[0].data(), kWidth * 4, 1);
  auto stream = AndroidSharedVideoFrameStream::open((*writer)->name());
  if (!stream.ok()) {
    std::fprintf(stderr, "%s\n", stream.error().message().c_str());
    std::exit(1);
  }
  struct Case {
    const char* name;
    AndroidSharedVideoFrameRequest request;
  } cases[] = {
      {"full size 1080x2400 (one copy)", {.downscale = false, .longest_edge = 0}},
      {"downscale to 576x1280", {.downscale = true, .longest_edge = kStreamEdge}},
      {"downscale to 432x960", {.downscale = true, .longest_edge = 960}},
      {"no new frame (header only)", {.downscale = true, .longest_edge = kStreamEdge}},
  };
  constexpr int kCalls = 400;
  std::printf("next_frame alone, %dx%d BGRA source, %d calls each\n", kWidth, kHeight, kCalls);
  std::printf("  %-34s %10s %10s %10s %10s %12s\n", "case", "median us", "p99 us", "mean us", "max us", "out size");
  for (const Case& c : cases) {
    const bool fresh = std::strncmp(c.name, "no new", 6) != 0;
    std::vector<double> us;
    std::string size = "-";
    for (int i = 0; i < kCalls + 10; ++i) {
      if (fresh) (*writer)->repeat_frame(static_cast<std::uint64_t>(i) + 2);
      const std::uint64_t start = monotonic_us();
      auto frame = stream->next_frame(c.request);
      const std::uint64_t end = monotonic_us();
      if (!frame.ok()) {
        std::fprintf(stderr, "next_frame: %s\n", frame.error().message().c_str());
        std::exit(1);
      }
      if (frame->has_value()) size = std::to_string((*frame)->width) + "x" + std::to_string((*frame)->height);
      if (i >= 10) us.push_back(static_cast<double>(end - start));
    }
    const Stats s = stats_of(us);
    std::printf("  %-34s %10.0f %10.0f %10.0f %10.0f %12s\n", c.name, s.median, s.p99, s.mean, s.max, size.c_str());
  }
  // What a zero-filled frame buffer would add to the full-size copy (the copy fills it itself).
  std::vector<double> zeroing;
  static volatile std::uint8_t sink = 0;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t start = monotonic_us();
    std::vector<std::uint8_t> buffer(std::size_t{kWidth} * kHeight * 4);
    std::memcpy(buffer.data(), pictures[i % kPictures].data(), buffer.size());
    const std::uint64_t end = monotonic_us();
    sink = sink + buffer[17];
    zeroing.push_back(static_cast<double>(end - start));
  }
  const Stats z = stats_of(zeroing);
  std::printf("  %-34s %10.0f %10.0f %10.0f %10.0f %12s\n", "(zero-filled buffer + copy)", z.median, z.p99, z.mean,
              z.max, "1080x2400");
}

// ---- 2. poll to encoded frame -------------------------------------------------------------------

struct Offer {
  std::uint64_t offered_us;
  std::uint64_t returned_us;
  std::uint64_t writer_frame;
};

struct Encoded {
  std::uint64_t callback_us;
  std::uint64_t pts_us;
  std::int32_t width, height;
  std::vector<std::uint8_t> sample, decoder_config;
};

struct Shared {
  std::mutex mutex;
  std::vector<Encoded> encoded;
};

void on_encoded(const zrp_native_frame* frame, void* user_data) {
  const std::uint64_t now = monotonic_us();
  if (frame == nullptr || user_data == nullptr) return;
  auto* shared = static_cast<Shared*>(user_data);
  {
    std::lock_guard lock(shared->mutex);
    shared->encoded.push_back({now, frame->pts_us, frame->width, frame->height,
                               {frame->sample.data, frame->sample.data + frame->sample.length},
                               {frame->decoder_config.data, frame->decoder_config.data + frame->decoder_config.length}});
  }
  zrp_native_release_shared_bytes(frame->sample);
  zrp_native_release_shared_bytes(frame->decoder_config);
}

//! The number painted into each encoded frame, decoded in output order (the stream has no
//! reordering, so one picture comes out per sample); none where it cannot be read.
std::vector<std::optional<std::uint64_t>> decoded_numbers(const std::vector<Encoded>& encoded, std::string& error) {
  std::vector<std::optional<std::uint64_t>> numbers(encoded.size());
  const auto config = std::find_if(encoded.begin(), encoded.end(), [](const Encoded& e) { return !e.decoder_config.empty(); });
  if (config == encoded.end()) {
    error = "no encoded frame carried a decoder configuration";
    return numbers;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (context == nullptr) {
    error = "no H.264 decoder";
    return numbers;
  }
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(config->decoder_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(context->extradata, config->decoder_config.data(), config->decoder_config.size());
  context->extradata_size = static_cast<int>(config->decoder_config.size());
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_count = 1;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    error = "the decoder refused the decoder configuration";
    avcodec_free_context(&context);
    return numbers;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto& sample = encoded[i].sample;
    if (av_new_packet(packet, static_cast<int>(sample.size())) < 0) break;
    std::memcpy(packet->data, sample.data(), sample.size());
    const int sent = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (sent < 0) continue;
    while (avcodec_receive_frame(context, picture) == 0) {
      numbers[i] = read_number(picture->data[0], picture->linesize[0], picture->width, picture->height);
      av_frame_unref(picture);
    }
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return numbers;
}

std::uint32_t poll_fps() {
  auto value = env::get("KELMORA_ANDROID_SHARED_VIDEO_POLL_FPS");
  if (!value || value->empty()) return 120;
  std::string digits = *value;
  if (digits.front() == '+') digits.erase(0, 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 120;
  const unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
  return static_cast<std::uint32_t>(std::clamp<unsigned long>(n, 60, 240));
}

//! The encoder's pacing rate as it reads it: KELMORA_REALTIME_FPS, 30 by default, 15..240.
std::uint32_t encoder_pacing_fps() {
  auto value = env::get("KELMORA_REALTIME_FPS");
  if (!value) return 30;
  char* end = nullptr;
  const long n = std::strtol(value->c_str(), &end, 10);
  if (end == value->c_str()) return 30;
  return static_cast<std::uint32_t>(std::clamp<long>(n, 15, 240));
}

struct PipelineResult {
  Stats latency_ms;
  Stats offer_ms;  // counter bump to encode_bgra returned: the read side alone
  Stats wait_ms;         // counter bump to the end of the next_frame call that delivered it
  Stats read_ms;         // next_frame calls that delivered
  Stats encode_call_ms;  // encode_bgra calls
  // Stages of the encoded frames: bump to delivered, delivered to offer returned, offer returned
  // to submission, submission to callback.
  Stats to_delivered_ms, to_offered_ms, to_submitted_ms, to_callback_ms;
  std::uint64_t writer_frames = 0, encoded = 0, not_polled = 0, not_encoded = 0;
  std::uint64_t unreadable = 0;    // encoded frames whose painted number could not be read
  std::uint64_t ambiguous = 0;     // encoded frames carrying a number already seen
  std::uint64_t pts_mismatch = 0;  // encoded frames that the presentation time alone would pair wrongly
  double copies_per_delivery = 0, cpu_ms_per_frame = 0, poll_cpu_ms_per_frame = 0, writer_ms_per_frame = 0;
  std::string size;
  std::string error;
};

PipelineResult run_pipeline(const std::vector<std::vector<std::uint8_t>>& pictures, std::uint32_t rate,
                            double seconds, bool wake_on_write) {
  PipelineResult result;
  auto writer = SharedVideoWriter::create(segment_name("pipeline"), {.width = kWidth, .height = kHeight,
                                                                     .writer_field = rate});
  if (!writer.ok()) {
    result.error = writer.error().to_string();
    return result;
  }
  (*writer)->write_frame(pictures[0].data(), kWidth * 4, 0);
  auto opened = AndroidSharedVideoFrameStream::open((*writer)->name());
  if (!opened.ok()) {
    result.error = opened.error().message();
    return result;
  }
  AndroidSharedVideoFrameStream stream = std::move(*opened);
  std::uint64_t copies = 0;
  stream.set_after_copy_hook_for_testing([&copies] { ++copies; });

  Shared shared;
  char* error = nullptr;
  zrp_native_h264_encoder* encoder = zrp_native_h264_encoder_create(on_encoded, &shared, &error);
  if (encoder == nullptr) {
    result.error = error ? error : "no encoder";
    zrp_native_free_string(error);
    return result;
  }

  // Calibration, before the writer starts: presentation times count from the encoder's first
  // submission, which a cold queue may take a while to make. A few lone pictures, each offered
  // to an idle, warm encoder and waited for, give the origin as seen from the offers' returns:
  // the median of (call returned - presentation time), which leaves out only the short hop from
  // a return to its submission that every later frame has too.
  std::optional<std::uint64_t> origin;
  std::size_t calibration_frames = 0;
  {
    auto first = stream.next_frame({.downscale = true, .longest_edge = kStreamEdge});
    if (!first.ok() || !first->has_value()) {
      result.error = "no first picture";
      zrp_native_h264_encoder_destroy(encoder);
      return result;
    }
    const auto& f = **first;
    std::vector<double> offsets;
    for (int i = 0; i < 7; ++i) {
      const std::size_t before = [&] {
        std::lock_guard lock(shared.mutex);
        return shared.encoded.size();
      }();
      char* encode_error = nullptr;
      if (!zrp_native_h264_encoder_encode_bgra(encoder, f.pixels.data(), f.pixels.size(), f.width, f.height, 0,
                                               &encode_error)) {
        result.error = encode_error ? encode_error : "encode failed";
        zrp_native_free_string(encode_error);
        zrp_native_h264_encoder_destroy(encoder);
        return result;
      }
      const std::uint64_t returned = monotonic_us();
      for (int wait = 0; wait < 400; ++wait) {
        {
          std::lock_guard lock(shared.mutex);
          if (shared.encoded.size() > before) {
            if (i > 0) offsets.push_back(static_cast<double>(returned) - static_cast<double>(shared.encoded.back().pts_us));
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past any pacing interval
    }
    if (offsets.empty()) {
      result.error = "calibration frames were not encoded";
      zrp_native_h264_encoder_destroy(encoder);
      return result;
    }
    origin = static_cast<std::uint64_t>(stats_of(offsets).median);
    // Kept: the measured frames are decoded after these, which they refer to.
    std::lock_guard lock(shared.mutex);
    calibration_frames = shared.encoded.size();
  }

  const std::uint64_t total = static_cast<std::uint64_t>((seconds + kWarmUpSeconds) * rate);
  const std::uint64_t first_measured = static_cast<std::uint64_t>(kWarmUpSeconds * rate) + 1;
  std::vector<std::uint64_t> bumped_us(total + 2, 0);
  std::atomic<bool> writing_done = false, stop = false;
  double writer_cpu_ms = 0, writer_copy_ms = 0;  // over the measured frames

  // The writer's pixels go through a mapping of our own, so that the bump is stamped just
  // before it is published: no reader can see a frame before its stamp, however the writer
  // thread is scheduled around the wake-up.
  const int pixels_fd = ::shm_open(("/" + (*writer)->name()).c_str(), O_RDWR, 0);
  void* pixels_mapping =
      pixels_fd < 0 ? MAP_FAILED : ::mmap(nullptr, (*writer)->size(), PROT_READ | PROT_WRITE, MAP_SHARED, pixels_fd, 0);
  if (pixels_fd >= 0) ::close(pixels_fd);
  if (pixels_mapping == MAP_FAILED) {
    result.error = "the shared video could not be mapped for writing";
    zrp_native_h264_encoder_destroy(encoder);
    return result;
  }
  std::uint8_t* const shared_pixels = static_cast<std::uint8_t*>(pixels_mapping) + SharedVideoWriter::kHeaderSize;
  auto canvases = pictures;
  std::thread writer_thread([&] {
    double cpu_start = 0;
    const std::uint64_t period_ns = 1'000'000'000u / rate;
    const std::uint64_t start = monotonic_us() + 20'000;
    for (std::uint64_t k = 1; k <= total; ++k) {
      sleep_until_us(start + (k - 1) * period_ns / 1000);
      if (k == first_measured) cpu_start = thread_cpu_ms();
      auto& canvas = canvases[k % kPictures];
      paint_number(canvas, k);
      const std::uint64_t t0 = monotonic_us();
      std::memcpy(shared_pixels, canvas.data(), canvas.size());
      bumped_us[k] = monotonic_us();
      (*writer)->repeat_frame(k);
      if (k >= first_measured) writer_copy_ms += (bumped_us[k] - t0) / 1e3;
    }
    writer_cpu_ms = thread_cpu_ms() - cpu_start;
    writing_done = true;
  });

  std::vector<Offer> offers;
  offers.reserve(total + 16);
  std::vector<std::uint64_t> delivered;
  struct Read {
    std::uint64_t start_us, end_us, writer_frame;
  };
  std::vector<Read> reads;
  std::vector<double> encode_call_ms;
  double poll_cpu_ms = 0, process_cpu_start = 0;
  std::uint64_t copies_at_start = 0, deliveries_measured = 0;
  std::thread poll_thread([&] {
    const std::uint32_t fps = poll_fps();
    const std::uint64_t period = 1'000'000u / fps;
    const AndroidSharedVideoFrameRequest request{.downscale = true, .longest_edge = kStreamEdge};
    std::uint64_t deadline = monotonic_us(), last_delivery = 0;
    bool measuring = false;
    double cpu_at_start = 0;
    while (!stop) {
      const std::uint64_t read_start = monotonic_us();
      auto frame = stream.next_frame(request);
      const std::uint64_t read_end = monotonic_us();
      if (!frame.ok()) {
        result.error = frame.error().message();
        break;
      }
      if (frame->has_value()) {
        const auto& f = **frame;
        if (!measuring && f.frame_word >= first_measured) {
          measuring = true;
          cpu_at_start = thread_cpu_ms();
          process_cpu_start = process_cpu_ms();
          copies_at_start = copies;
        }
        if (measuring) {
          ++deliveries_measured;
          reads.push_back({read_start, read_end, f.frame_word});
        }
        delivered.push_back(f.frame_word);
        char* encode_error = nullptr;
        const std::uint64_t offered = monotonic_us();
        if (zrp_native_h264_encoder_encode_bgra(encoder, f.pixels.data(), f.pixels.size(), f.width, f.height, 0,
                                                &encode_error)) {
          offers.push_back({offered, monotonic_us(), f.frame_word});
          if (measuring) encode_call_ms.push_back((offers.back().returned_us - offered) / 1e3);
        } else {
          result.error = encode_error ? encode_error : "encode failed";
          zrp_native_free_string(encode_error);
        }
        result.size = std::to_string(f.width) + "x" + std::to_string(f.height);
      }
      if (writing_done && !frame->has_value()) break;
      if (frame->has_value()) last_delivery = read_start;
      if (wake_on_write) {
        // As the service: the next read as soon as a frame is published, but not before one
        // period less an eighth since the last read that delivered one.
        const std::uint64_t earliest = last_delivery + period - period / 8;
        if (monotonic_us() < earliest) sleep_until_us(earliest);
        const std::uint64_t until = std::max(earliest, monotonic_us()) + period;
        (void)stream.wait_for_new_frame(std::chrono::steady_clock::now() +
                                        std::chrono::microseconds(until - monotonic_us()));
        continue;
      }
      const std::uint64_t next = deadline + period;
      const std::uint64_t now = monotonic_us();
      if (now < next) {
        deadline = next;
        sleep_until_us(deadline);
      } else {
        deadline = now;
      }
    }
    poll_cpu_ms = thread_cpu_ms() - cpu_at_start;
  });

  writer_thread.join();
  // The last frames' encodes finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  poll_thread.join();
  const double process_cpu = process_cpu_ms() - process_cpu_start;
  zrp_native_h264_encoder_destroy(encoder);
  ::munmap(pixels_mapping, (*writer)->size());

  std::vector<Encoded> encoded;
  {
    std::lock_guard lock(shared.mutex);
    encoded = shared.encoded;
  }
  if (offers.empty() || encoded.empty()) {
    if (result.error.empty()) result.error = "nothing encoded";
    return result;
  }
  std::string decode_error;
  const auto numbers = decoded_numbers(encoded, decode_error);
  if (!decode_error.empty()) {
    result.error = decode_error;
    return result;
  }
  std::vector<std::uint64_t> delivered_us(total + 2, 0), offered_us(total + 2, 0);
  for (const Read& read : reads)
    if (read.writer_frame <= total) delivered_us[read.writer_frame] = read.end_us;
  for (const Offer& offer : offers)
    if (offer.writer_frame <= total) offered_us[offer.writer_frame] = offer.returned_us;
  // What pairing by presentation time gives: the last offer begun before the submission.
  auto pts_pairing = [&, o = std::size_t{0}](std::uint64_t submitted) mutable {
    while (o + 1 < offers.size() && offers[o + 1].offered_us <= submitted) ++o;
    return offers[o].writer_frame;
  };
  std::vector<bool> encoded_frame(total + 2, false);
  std::vector<double> latencies, to_delivered, to_offered, to_submitted, to_callback;
  for (std::size_t i = calibration_frames; i < encoded.size(); ++i) {
    const Encoded& e = encoded[i];
    const std::uint64_t submitted = *origin + e.pts_us;
    const std::uint64_t by_pts = pts_pairing(submitted);
    if (!numbers[i]) {
      ++result.unreadable;
      continue;
    }
    const std::uint64_t k = *numbers[i];
    if (k < first_measured || k > total) continue;
    if (by_pts != k) ++result.pts_mismatch;
    if (encoded_frame[k]) {
      ++result.ambiguous;
      continue;
    }
    encoded_frame[k] = true;
    latencies.push_back(ms_between(e.callback_us, bumped_us[k]));
    if (delivered_us[k] != 0 && offered_us[k] != 0) {
      to_delivered.push_back(ms_between(delivered_us[k], bumped_us[k]));
      to_offered.push_back(ms_between(offered_us[k], delivered_us[k]));
      to_submitted.push_back(ms_between(submitted, offered_us[k]));
      to_callback.push_back(ms_between(e.callback_us, submitted));
    }
  }
  result.to_delivered_ms = stats_of(to_delivered);
  result.to_offered_ms = stats_of(to_offered);
  result.to_submitted_ms = stats_of(to_submitted);
  result.to_callback_ms = stats_of(to_callback);
  std::vector<bool> polled(total + 2, false);
  for (std::uint64_t k : delivered)
    if (k <= total) polled[k] = true;
  for (std::uint64_t k = first_measured; k <= total; ++k) {
    ++result.writer_frames;
    if (encoded_frame[k]) ++result.encoded;
    else if (!polled[k]) ++result.not_polled;
    else ++result.not_encoded;
  }
  result.latency_ms = stats_of(latencies);
  std::vector<double> to_offer;
  for (const Offer& offer : offers)
    if (offer.writer_frame >= first_measured && offer.writer_frame <= total)
      to_offer.push_back(ms_between(offer.returned_us, bumped_us[offer.writer_frame]));
  result.offer_ms = stats_of(to_offer);
  std::vector<double> read_ms, since_bump_ms;
  for (const Read& read : reads) {
    read_ms.push_back((read.end_us - read.start_us) / 1e3);
    // The delivering read ends after the bump (it may have started before it).
    if (read.writer_frame <= total)
      since_bump_ms.push_back(ms_between(read.end_us, bumped_us[read.writer_frame]));
  }
  result.read_ms = stats_of(read_ms);
  result.encode_call_ms = stats_of(encode_call_ms);
  result.wait_ms = stats_of(since_bump_ms);
  result.cpu_ms_per_frame = result.encoded ? (process_cpu - writer_cpu_ms) / result.encoded : 0;
  result.poll_cpu_ms_per_frame = result.encoded ? poll_cpu_ms / result.encoded : 0;
  result.writer_ms_per_frame = writer_copy_ms / result.writer_frames;
  result.copies_per_delivery =
      deliveries_measured ? static_cast<double>(copies - copies_at_start) / deliveries_measured : 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 10.0;
  // The painted frame numbers must not wrap at the fastest writer.
  if ((seconds + kWarmUpSeconds) * 120 >= double(1u << kNumberBits)) {
    std::fprintf(stderr, "bench/android: at most %.0f s per case\n", double(1u << kNumberBits) / 120 - kWarmUpSeconds - 1);
    return 2;
  }
  const auto pictures = make_pictures();
  bench_next_frame(pictures);

  const auto realtime_fps = env::get("KELMORA_REALTIME_FPS");
  std::printf("\npoll to encoded frame: %dx%d writer, stream edge %u, %g s per case, polls %u/s, encoder pacing "
              "KELMORA_REALTIME_FPS=%s\n",
              kWidth, kHeight, kStreamEdge, seconds, poll_fps(),
              realtime_fps && !realtime_fps->empty() ? realtime_fps->c_str() : "(default 30)");
  std::printf("  %-8s %-9s %9s %9s %9s | %9s %9s | %8s %8s %8s %8s %7s %10s %11s %9s\n", "writer", "encoded",
              "median ms", "p99 ms", "max ms", "offer med", "offer p99", "frames", "encoded", "unpolled", "held",
              "copies", "cpu ms/frm", "poll ms/frm", "write ms");
  int status = 0;
  std::vector<std::pair<std::uint32_t, PipelineResult>> results;
  struct Case {
    std::uint32_t rate;
    bool wake_on_write;
  };
  // Side by side: the fixed poll schedule alone, then the service's (polls that also wake on a
  // write after a poll that found nothing new).
  for (const Case c : {Case{60, false}, Case{60, true}, Case{120, false}, Case{120, true}}) {
    const std::uint32_t rate = c.rate;
    const PipelineResult r = run_pipeline(pictures, rate, seconds, c.wake_on_write);
    std::printf("  %s\n", c.wake_on_write ? "polls woken by writes (the service's):" : "fixed polls only:");
    if (r.error.empty() && c.wake_on_write) results.emplace_back(rate, r);
    if (!r.error.empty()) {
      std::printf("  %-8u error: %s\n", rate, r.error.c_str());
      status = 1;
      continue;
    }
    std::printf("  %-8s bump to delivered median %.2f p99 %.2f ms; next_frame median %.2f p99 %.2f ms; encode_bgra call median "
                "%.2f p99 %.2f ms\n",
                (std::to_string(rate) + " Hz").c_str(), r.wait_ms.median, r.wait_ms.p99, r.read_ms.median,
                r.read_ms.p99, r.encode_call_ms.median, r.encode_call_ms.p99);
    std::printf("  %-8s stages of the encoded frames, median / p99 ms: bump to delivered %.2f / %.2f, delivered to "
                "offered %.2f / %.2f, offered to submitted %.2f / %.2f, submitted to callback %.2f / %.2f\n",
                "", r.to_delivered_ms.median, r.to_delivered_ms.p99, r.to_offered_ms.median, r.to_offered_ms.p99,
                r.to_submitted_ms.median, r.to_submitted_ms.p99, r.to_callback_ms.median, r.to_callback_ms.p99);
    std::printf("  %-8s pairing by decoded frame number: %" PRIu64 " unreadable, %" PRIu64
                " numbers seen twice; pairing by presentation time would differ for %" PRIu64 "\n",
                "", r.unreadable, r.ambiguous, r.pts_mismatch);
    std::printf("  %-8s %-9s %9.2f %9.2f %9.2f | %9.2f %9.2f | %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64
                " %7.2f %10.2f %11.2f %9.2f\n",
                (std::to_string(rate) + " Hz").c_str(), r.size.c_str(), r.latency_ms.median, r.latency_ms.p99,
                r.latency_ms.max, r.offer_ms.median, r.offer_ms.p99, r.writer_frames, r.encoded, r.not_polled, r.not_encoded, r.copies_per_delivery,
                r.cpu_ms_per_frame, r.poll_cpu_ms_per_frame, r.writer_ms_per_frame);
  }
  const std::uint32_t pacing = encoder_pacing_fps();
  for (const auto& [rate, r] : results) {
    const std::string label = std::to_string(rate) + " Hz writer";
    std::printf("goal: %s, poll to encoded frame median <= 8 ms %s (%.2f ms)\n", label.c_str(),
                r.latency_ms.median <= 8 ? "met" : "missed", r.latency_ms.median);
    std::printf("goal: %s, poll to encoded frame p99 < 8.33 ms %s (%.2f ms)\n", label.c_str(),
                r.latency_ms.p99 < 8.33 ? "met" : "missed", r.latency_ms.p99);
    // The encoder may send no more frames per second than its pacing; a writer within that rate
    // loses none.
    const double encoded_per_second = static_cast<double>(r.encoded) / seconds;
    std::printf("goal: %s, encoded frames/s <= the pacing's %u %s (%.1f)\n", label.c_str(), pacing,
                encoded_per_second <= pacing + 0.5 ? "met" : "missed", encoded_per_second);
    const std::uint64_t lost = r.not_polled + r.not_encoded;
    if (rate <= pacing) {
      std::printf("goal: %s, no frame lost %s (%" PRIu64 " of %" PRIu64 " not encoded: %" PRIu64 " unpolled, %" PRIu64
                  " held)\n",
                  label.c_str(), lost == 0 ? "met" : "missed", lost, r.writer_frames, r.not_polled, r.not_encoded);
    } else {
      std::printf("  %s faster than the pacing: %" PRIu64 " of %" PRIu64 " not encoded (%" PRIu64 " unpolled, %" PRIu64
                  " replaced or held)\n",
                  label.c_str(), lost, r.writer_frames, r.not_polled, r.not_encoded);
    }
  }
  std::printf("(offer: counter bump to encode_bgra returned, the read side alone; unpolled: no poll saw the frame; held: polled but replaced or held back in the encoder; copies: "
              "copies per delivered frame, >1 means torn copies were retried)\n");
  return status;
}
