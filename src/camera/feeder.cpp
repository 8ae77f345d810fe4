// The camera feeder behind the five C functions of feeder.h. Every body runs on the process's
// main thread (directly there, else through the main queue, waiting for it) and all but the
// webcam list hold one process-wide lock; frame producers (the placeholder clock, the video loop, the
// webcam session) run on threads of their own and write through the segment, whose lock
// serializes frame writes and the unmapping. Nothing here waits for a producer without a bound:
// one that does not end in time is left to end by itself, and a frame it still writes is
// dropped, since every write is checked against the generation it was started for. The feed's
// clean-up is a shutdown hook of the service: the process's signal handling stays the
// service's own.
#include "camera/feeder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "camera/media_source.hpp"
#include "camera/segment.hpp"
#include "json/text.hpp"
#include "platform/camera/capture_devices.hpp"
#include "platform/dispatch/main_thread.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::camera {
namespace {

namespace pcam = platform::camera;
using Clock = std::chrono::steady_clock;

constexpr auto kFrameInterval = std::chrono::microseconds(33333);
constexpr auto kRetryPause = std::chrono::milliseconds(300);
constexpr std::string_view kAuthorization = "authorized";
// How long stopping a source waits for its producer thread to end.
constexpr auto kProducerStopWait = std::chrono::milliseconds(500);
// How long the shutdown hook waits for a feeder body still running.
constexpr auto kShutdownLockWait = std::chrono::milliseconds(300);

//! A producer thread that tells when it has ended, so that stopping it waits with a bound.
class Producer {
 public:
  template <class F>
  void start(F body) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
      body();
      ended.set_value();
    });
  }

  //! Joins the thread when it ends within `wait`; else lets it end by itself (it stops at its
  //! next generation check, once its current call into the media library returns).
  void stop(std::chrono::milliseconds wait) {
    if (!thread_.joinable()) return;
    if (ended_.wait_for(wait) == std::future_status::ready) {
      thread_.join();
    } else {
      std::fprintf(stderr, "kelmora-camera: a source did not stop within %lld ms; left to end by itself\n",
                   static_cast<long long>(wait.count()));
      // Safe to outlive its owner: a producer body touches only the feeder, which is never
      // destroyed (see `feeder()`), and the segment it holds a shared pointer to; the moved
      // generation keeps its frames out of the segment.
      thread_.detach();
    }
  }

 private:
  std::thread thread_;
  std::future<void> ended_;
};

struct Feeder {
  std::timed_mutex lock;  // the camera lock: one feeder body at a time
  bool started = false;
  std::string active_udid, shm_name;
  std::shared_ptr<Segment> segment;
  KindCode kind = KindCode::placeholder;
  std::optional<std::string> source_name, source_argument;
  std::atomic<std::uint32_t> generation{0};
  Producer producer;                                // placeholder clock or video loop
  std::unique_ptr<pcam::CaptureSession> webcam;
  std::atomic<std::uint64_t> published{0}, dropped{0};
  std::atomic<std::uint32_t> last_pixel_format{0};
  // Wakes producers when the generation moves.
  std::mutex wake_mutex;
  std::condition_variable wake;
  // Held by each frame write and by each move of the generation: once a source is stopped, no
  // frame of it reaches the segment.
  std::mutex write_mutex;
};

Feeder& feeder() {
  static Feeder* instance = new Feeder();  // used by the shutdown hook, after statics may be gone
  return *instance;
}

std::string text_of(const char* text) { return text ? std::string(text) : std::string(); }

char* copy_text(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void fail(char** error, const std::string& message) {
  if (error) *error = copy_text(message.empty() ? "Unknown camera error." : message);
}

MirrorMode mirror_mode(std::string_view word) {
  const auto lower = text::ascii_lower(word);
  if (lower == "on") return MirrorMode::on;
  if (lower == "off") return MirrorMode::off;
  return MirrorMode::automatic;
}

std::string_view mirror_word(MirrorMode mode) {
  switch (mode) {
    case MirrorMode::on: return "on";
    case MirrorMode::off: return "off";
    default: return "auto";
  }
}

std::string four_cc(std::uint32_t code) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((code >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", code);
      return hex;
    }
    out.push_back(c);
  }
  return out;
}

std::string json_text(const nlohmann::json& value) {
  try {
    return json::dump(value, json::InvalidUtf8::replace);
  } catch (...) {
    return "{}";
  }
}

//! Waits `pause` unless the generation leaves `generation` first; true when it did not.
bool pause_while(Feeder& f, std::uint32_t generation, Clock::duration pause) {
  std::unique_lock lock(f.wake_mutex);
  return !f.wake.wait_for(lock, pause, [&] { return f.generation.load() != generation; });
}

//! Writes one frame of the source of `generation` unless that source has been stopped.
template <class Write>
void write_frame(Feeder& f, std::uint32_t generation, const std::shared_ptr<Segment>& segment, Write write) {
  std::lock_guard lock(f.write_mutex);
  if (f.generation.load() != generation || !segment || !segment->mapped()) return;
  write(*segment);
  f.published.fetch_add(1);
}

void publish(Feeder& f, std::uint32_t generation, const std::shared_ptr<Segment>& segment, const std::uint8_t* pixels,
             std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row, KindCode kind, std::string_view label) {
  if (!pixels || width == 0 || height == 0) return;
  write_frame(f, generation, segment,
              [&](Segment& out) { out.publish_bgra(pixels, width, height, bytes_per_row, kind, label); });
}

void stop_running_source(Feeder& f) {
  {
    std::scoped_lock lock(f.write_mutex, f.wake_mutex);
    f.generation.fetch_add(1);
  }
  f.wake.notify_all();
  f.producer.stop(kProducerStopWait);
  if (f.webcam) {
    f.webcam->stop();
    f.webcam.reset();
  }
}

void cleanup(Feeder& f) {
  stop_running_source(f);
  if (f.segment) f.segment->close();
  f.segment.reset();
  f.shm_name.clear();
  f.kind = KindCode::placeholder;
  f.source_name.reset();
  f.source_argument.reset();
  f.active_udid.clear();
  f.started = false;
}

void set_source(Feeder& f, KindCode kind, std::optional<std::string> argument) {
  f.kind = kind;
  f.source_name = std::string(kind_word(kind));
  f.source_argument = std::move(argument);
}

bool switch_placeholder(Feeder& f) {
  stop_running_source(f);
  set_source(f, KindCode::placeholder, std::nullopt);
  auto segment = f.segment;
  const auto generation = f.generation.load();
  write_frame(f, generation, segment, [](Segment& out) { out.draw_placeholder(0); });
  f.producer.start([&f, segment, generation] {
    auto due = Clock::now();
    for (std::uint64_t frame = 0; f.generation.load() == generation; ++frame) {
      write_frame(f, generation, segment, [frame](Segment& out) { out.draw_placeholder(frame); });
      due += std::chrono::nanoseconds(33'333'333);
      if (!pause_while(f, generation, due - Clock::now())) return;
    }
  });
  return true;
}

bool switch_image(Feeder& f, const std::string& argument, std::string& message) {
  auto picture = decode_image(argument);
  if (!picture.ok()) {
    message = "Unable to decode image at " + argument;
    return false;
  }
  stop_running_source(f);
  publish(f, f.generation.load(), f.segment, picture->pixels.data(), picture->width, picture->height,
          picture->bytes_per_row, KindCode::image, argument);
  set_source(f, KindCode::image, argument);
  return true;
}

void video_loop(Feeder& f, std::shared_ptr<Segment> segment, const VideoInput& input, const std::string& label,
                std::uint32_t generation) {
  while (f.generation.load() == generation) {
    auto reader = VideoReader::open(input.uri);
    if (!reader.ok()) {
      std::fprintf(stderr, "kelmora-camera: video reader failed: %s\n", reader.error().to_string().c_str());
      if (!pause_while(f, generation, kRetryPause)) return;
      continue;
    }
    std::uint64_t frames = 0;
    while (f.generation.load() == generation) {
      auto picture = (*reader)->next(std::chrono::milliseconds(200));
      if (!picture) {
        if ((*reader)->ended()) break;
        continue;
      }
      f.last_pixel_format.store(kPixelFormatBGRA);
      publish(f, generation, segment, picture->pixels.data(), picture->width, picture->height, picture->bytes_per_row,
              KindCode::video, label);
      ++frames;
      if (!pause_while(f, generation, kFrameInterval)) return;
    }
    // A pass that gave nothing (an empty or undecodable stream) is not retried at once.
    if (frames == 0 && !pause_while(f, generation, kRetryPause)) return;
  }
}

bool switch_video(Feeder& f, const std::string& argument, std::string& message) {
  auto input = video_input(argument);
  if (!input) {
    message = "Video file does not exist: " + argument;
    return false;
  }
  stop_running_source(f);
  set_source(f, KindCode::video, argument);
  const auto generation = f.generation.load();
  f.producer.start([&f, segment = f.segment, input = std::move(*input), argument, generation] {
    video_loop(f, segment, input, argument, generation);
  });
  return true;
}

std::vector<pcam::CaptureDevice> camera_devices() { return pcam::webcam_provider()->devices(); }

bool switch_webcam(Feeder& f, const std::string& argument, std::string& message) {
  auto provider = pcam::webcam_provider();
  const auto devices = provider->devices();
  const pcam::CaptureDevice* chosen = nullptr;
  if (!argument.empty()) {
    for (const auto& device : devices)
      if (text::equals_ignoring_ascii_case(device.unique_id, argument)) {
        chosen = &device;
        break;
      }
    if (!chosen) {
      const auto wanted = text::ascii_lower(argument);
      for (const auto& device : devices)
        if (text::ascii_lower(device.localized_name).find(wanted) != std::string::npos) {
          chosen = &device;
          break;
        }
    }
  } else {
    for (const auto& device : devices)
      if (device.position == pcam::Position::front) {
        chosen = &device;
        break;
      }
    if (!chosen && !devices.empty()) chosen = &devices.front();
  }
  if (!chosen) {
    message = argument.empty() ? "No Mac camera is available." : "No matching Mac camera: " + argument;
    return false;
  }
  const std::string label = chosen->localized_name.empty() ? "webcam" : chosen->localized_name;
  // The device is opened before the running source stops, so a camera that cannot be opened
  // leaves the previous source running.
  auto opened = provider->open(*chosen);
  if (!opened.ok()) {
    const auto text = opened.error().to_string();
    message = text.empty() ? "Unable to open Mac camera." : text;
    return false;
  }
  stop_running_source(f);
  // From here a failure leaves no source: the status tells a webcam that does not run.
  set_source(f, KindCode::webcam, std::nullopt);
  f.webcam = std::move(*opened);
  const auto before = f.published.load();
  auto segment = f.segment;
  const auto generation = f.generation.load();
  f.webcam->start([&f, segment, label, generation](const pcam::CaptureFrame& frame) {
    if (f.generation.load() != generation) return;
    f.last_pixel_format.store(frame.pixel_format);
    if (frame.pixel_format != kPixelFormatBGRA) {
      f.dropped.fetch_add(1);
      return;
    }
    publish(f, generation, segment, frame.pixels, frame.width, frame.height, frame.bytes_per_row, KindCode::webcam,
            label);
  });
  if (!f.webcam->running()) {
    f.webcam->stop();
    f.webcam.reset();
    message = "Mac camera session did not start.";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(4);
  while (f.published.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (f.published.load() == before) {
    f.webcam->stop();
    f.webcam.reset();
    const auto format = f.last_pixel_format.load();
    message = "Mac camera session started but delivered no frames. Authorization=" + std::string(kAuthorization) +
              " pixelFormat=" + (format ? four_cc(format) : std::string("none"));
    return false;
  }
  set_source(f, KindCode::webcam, chosen->unique_id.empty() ? chosen->localized_name : chosen->unique_id);
  return true;
}

bool switch_source(Feeder& f, const std::string& kind_word_in, const std::string& argument, std::string& message) {
  const auto kind = text::ascii_lower(kind_word_in);
  if (kind == "image") return switch_image(f, argument, message);
  if (kind == "video") return switch_video(f, argument, message);
  if (kind == "webcam") return switch_webcam(f, argument, message);
  return switch_placeholder(f);
}

bool matches(const Feeder& f, const std::string& udid) {
  return udid.empty() || f.active_udid.empty() || udid == f.active_udid;
}

nlohmann::json status_payload(const Feeder& f, const std::string& udid) {
  if (!f.started || !matches(f, udid))
    return {{"ok", true}, {"alive", false}, {"cameraAuthorization", kAuthorization}};
  const bool mapped = f.segment && f.segment->mapped();
  nlohmann::json status = {
      {"ok", true},
      {"alive", true},
      {"source", f.source_name.value_or(std::string(kind_word(f.kind)))},
      {"mirror", mirror_word(mapped ? f.segment->mirror() : MirrorMode::automatic)},
      {"width", kSegmentWidth},
      {"height", kSegmentHeight},
      {"processId", static_cast<std::int64_t>(::getpid())},
      {"sequence", mapped ? f.segment->sequence() : 0},
      {"frames", f.published.load()},
      {"droppedFrames", f.dropped.load()},
      {"cameraAuthorization", kAuthorization}};
  if (f.source_argument && !f.source_argument->empty()) status["arg"] = *f.source_argument;
  if (mapped) {
    auto label = f.segment->label();
    status["sourceLabel"] = text::is_valid_utf8(label) ? label : std::string();
  }
  if (const auto format = f.last_pixel_format.load()) status["pixelFormat"] = four_cc(format);
  if (f.kind == KindCode::webcam) status["webcamRunning"] = f.webcam && f.webcam->running();
  return status;
}

}  // namespace
}  // namespace kelmora::camera

using namespace kelmora::camera;

extern "C" char* kelmora_camera_list_webcams_json(char**) {
  return kelmora::platform::dispatch::run_on_main_sync([&]() -> char* {
    nlohmann::json cameras = nlohmann::json::array();
    for (const auto& device : camera_devices()) {
      const std::string id = !device.unique_id.empty() ? device.unique_id : device.localized_name;
      const std::string name =
          !device.localized_name.empty() ? device.localized_name : (!device.unique_id.empty() ? device.unique_id : "Camera");
      const char* position = device.position == kelmora::platform::camera::Position::front  ? "front"
                             : device.position == kelmora::platform::camera::Position::back ? "back"
                                                                                            : "unspecified";
      cameras.push_back({{"id", id}, {"name", name}, {"position", position}});
    }
    return copy_text(json_text({{"webcams", cameras}}));
  });
}

extern "C" bool kelmora_camera_start(const char* udid, const char* shm_name, const char* kind, const char* argument,
                                     const char* mirror, char** error) {
  return kelmora::platform::dispatch::run_on_main_sync([&]() -> bool {
    auto& f = feeder();
    std::lock_guard lock(f.lock);
    cleanup(f);
    const std::string name = text_of(shm_name);
    if (name.empty() || name.front() != '/') {
      fail(error, "Camera shared memory name must start with `/`.");
      return false;
    }
    f.active_udid = text_of(udid);
    f.shm_name = name;
    f.published = 0;
    f.dropped = 0;
    f.last_pixel_format = 0;
    // The stop waits for a feeder body only so long; past that the segment name alone goes.
    kelmora::runtime::add_shutdown_hook("camera", [name] {
      auto& feed = feeder();
      std::unique_lock hook_lock(feed.lock, std::defer_lock);
      if (!hook_lock.try_lock_for(kShutdownLockWait)) {
        ::shm_unlink(name.c_str());
        return;
      }
      cleanup(feed);
    });
    auto segment = Segment::create(name, mirror_mode(text_of(mirror)));
    if (!segment.ok()) {
      std::fprintf(stderr, "%s\n", segment.error().to_string().c_str());
      cleanup(f);
      fail(error, "Unable to open camera shared memory.");
      return false;
    }
    f.segment = std::shared_ptr<Segment>(std::move(*segment));
    std::string message;
    if (!switch_source(f, text_of(kind), text_of(argument), message)) {
      cleanup(f);
      fail(error, message);
      return false;
    }
    f.started = true;
    return true;
  });
}

extern "C" char* kelmora_camera_status(const char* udid, char**) {
  return kelmora::platform::dispatch::run_on_main_sync([&]() -> char* {
    auto& f = feeder();
    std::lock_guard lock(f.lock);
    return copy_text(json_text(status_payload(f, text_of(udid))));
  });
}

extern "C" char* kelmora_camera_switch(const char* udid, const char* kind, const char* argument, const char* mirror,
                                       char** error) {
  return kelmora::platform::dispatch::run_on_main_sync([&]() -> char* {
    auto& f = feeder();
    std::lock_guard lock(f.lock);
    const std::string id = text_of(udid);
    if (!f.started || (!id.empty() && !f.active_udid.empty() && id != f.active_udid)) {
      fail(error, "Camera simulation is not running for this simulator.");
      return nullptr;
    }
    std::optional<MirrorMode> previous;
    const std::string mirror_text = text_of(mirror);
    if (!mirror_text.empty() && f.segment && f.segment->mapped()) {
      previous = f.segment->mirror();
      f.segment->set_mirror(mirror_mode(mirror_text));
    }
    const std::string kind_text = text_of(kind);
    if (!kind_text.empty()) {
      std::string message;
      if (!switch_source(f, kind_text, text_of(argument), message)) {
        if (previous && f.segment) f.segment->set_mirror(*previous);
        fail(error, message);
        return nullptr;
      }
    }
    return copy_text(json_text(status_payload(f, id)));
  });
}

extern "C" bool kelmora_camera_stop(const char* udid, char**) {
  return kelmora::platform::dispatch::run_on_main_sync([&]() -> bool {
    auto& f = feeder();
    std::lock_guard lock(f.lock);
    const std::string id = text_of(udid);
    if (id.empty() || f.active_udid.empty() || id == f.active_udid) cleanup(f);
    return true;
  });
}
