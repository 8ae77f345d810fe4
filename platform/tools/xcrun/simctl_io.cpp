// simctl io DEVICE screenshot | recordVideo: the booted device's screen surface as a PNG, or as
// an H.264 MP4 recorded until SIGINT (the media layer's encoder, GStreamer's MP4 muxer).
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/coresim/surface.hpp"
#include "platform/devicehost/frame_png.hpp"
#include "platform/media/compression_session.hpp"
#include "platform/tools/xcrun/simctl.hpp"
#include "platform/tools/xcrun/simctl_faults.hpp"
#include "process/child.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "io <device> screenshot [--type=png] <file> | io <device> recordVideo [--codec=h264] [--force] <file>";
// Frames are taken at this rate while the screen changes, and at least every kIdleRepeat.
constexpr auto kFrameInterval = std::chrono::milliseconds(33);
// The loop wakes about every 33 ms, so on a still screen the repeat comes at the first wake past
// the limit: 15 waits make 495 ms, 16 make 528 ms.
constexpr auto kIdleRepeat = std::chrono::milliseconds(500);

int usage(Context& context) {
  context.err << "Usage: simctl " << kUsage << "\n";
  return 64;
}

//! The surface of the named booted device; none with the tool's answer written and `status` set.
//! `host_pid` receives the pid of the device's host.
std::shared_ptr<coresim::Surface> device_surface(Context& context, const std::string& udid, int& status,
                                                 long* host_pid = nullptr) {
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto catalog = load_catalog(context);
  if (!catalog) {
    status = 1;
    return nullptr;
  }
  auto device = find_device(set, *catalog, udid);
  if (!device.ok()) {
    context.err << "Invalid device: " << udid << "\n";
    status = 148;
    return nullptr;
  }
  // The host entry, not the recorded state, decides whether the device counts as booted, since the
  // surface is opened through it.
  auto host = set.host(device->udid);
  if (!host) {
    context.err << "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, "
                   "code=405):\nUnable to lookup in current state: Shutdown\n";
    status = 149;
    return nullptr;
  }
  // record_video polls this pid to notice that the device has shut down.
  if (host_pid) *host_pid = host->pid;
  auto surface = coresim::Surface::open(host->surface);
  if (!surface.ok()) {
    context.err << "Error: unable to map the device's screen: " << surface.error().to_string() << "\n";
    status = 1;
    return nullptr;
  }
  return *surface;
}

//! Applies a sub-verb's fault switch: true when it answered in place of the verb.
std::optional<int> answered_by_fault(Context& context, const std::optional<VerbFault>& fault) {
  // An empty result tells the caller to run the verb itself: there is no fault, or it has no
  // status, in which case its wait is already over.
  if (!fault) return std::nullopt;
  wait_for_fault(*fault);
  if (!fault->status) return std::nullopt;
  context.out << fault->stdout_text;
  context.err << fault->stderr_text;
  return *fault->status;
}

// Arguments are checked first, then the fault switch, then the device, so a malformed command line
// gets its usage answer even while a fault is switched on.
int screenshot(Context& context, const std::string& udid, std::span<const std::string> args) {
  std::optional<std::string> path;
  for (const auto& arg : args) {
    if (arg.starts_with("--type=")) {
      if (arg != "--type=png") {
        context.err << "Error: this simulator writes PNG screenshots only.\n";
        return 1;
      }
    } else if (arg.starts_with("-") && arg != "-") {
      // An unknown option. A lone "-" is let through to become the path and means standard output.
      return usage(context);
    } else if (path) {
      return usage(context);
    } else {
      path = arg;
    }
  }
  if (!path) return usage(context);
  if (auto status = answered_by_fault(context, verb_fault("io screenshot"))) return *status;
  int status = 0;
  auto surface = device_surface(context, udid, status);
  if (!surface) return status;
  auto written = devicehost::write_frame_png(*surface, *path == "-" ? fs::path("/dev/stdout") : fs::path(*path));
  if (!written.ok()) {
    context.err << "Error: " << written.error().to_string() << "\n";
    return 1;
  }
  // With "-" the image itself goes to standard output, and this note would end up among its bytes.
  if (*path != "-") context.out << "Wrote screenshot to: " << *path << "\n";
  return 0;
}

// Set by the signal handler and polled by the loop of record_video, which is how a recording
// normally ends.
std::atomic<bool> g_interrupted{false};
// Does no more than an atomic store, because little else may be done inside a signal handler; all
// the closing work happens after the loop.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

//! appsrc → h264parse → mp4mux → filesink, fed Annex-B access units with time stamps.
class Mp4Writer {
 public:
  // Also covers the early returns of record_video, and does no harm after finish has already
  // stopped the pipeline. src_ needs no release of its own, as the pipeline owns its elements.
  ~Mp4Writer() {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // Returns nothing on success and the reason on failure. push and finish use src_, so they may be
  // called only after a success.
  std::optional<std::string> open(const fs::path& path) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new("record");
    GstElement* src = gst_element_factory_make("appsrc", "src");
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* mux = gst_element_factory_make("mp4mux", nullptr);
    GstElement* sink = gst_element_factory_make("filesink", nullptr);
    if (!pipeline_ || !src || !parse || !mux || !sink) return "a GStreamer element is missing (appsrc, h264parse, mp4mux, filesink)";
    // The bin takes over the four elements, so releasing the pipeline later releases them too.
    gst_bin_add_many(GST_BIN(pipeline_), src, parse, mux, sink, nullptr);
    if (!gst_element_link_many(src, parse, mux, sink, nullptr)) return "the recording pipeline does not link";
    // These caps are a promise about the input: each buffer holds one whole access unit with start
    // codes, which is the form annex_b produces.
    GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                        G_TYPE_STRING, "au", nullptr);
    // Time format makes the buffer times count as nanoseconds. With "block" set, a push waits once
    // 64 MiB are queued, so a slow disk holds back the recording instead of letting memory grow.
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "block", TRUE, "max-bytes",
                 static_cast<guint64>(64u << 20), nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "location", path.c_str(), nullptr);
    src_ = GST_APP_SRC(src);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return "the recording pipeline does not start";
    return std::nullopt;
  }

  // Takes the bytes over and gives them to the pipeline; false means that the pipeline no longer
  // accepts data.
  bool push(std::vector<std::uint8_t> bytes, std::uint64_t pts_us) {
    // Keeps the time stamps strictly rising: after 500000, a frame stamped 480000 is moved to
    // 501000. pushed_ lets the first frame keep time 0, which would otherwise equal the initial
    // last_pts_us_.
    if (pts_us <= last_pts_us_ && pushed_) pts_us = last_pts_us_ + 1000;
    const std::size_t size = bytes.size();
    // Moved to the heap so that the buffer can wrap the memory without a copy. The callback below
    // deletes the vector when GStreamer lets go of the buffer, which may be long after this method
    // returns.
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, owned->data(), size, 0, size, owned,
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
    // Microseconds become nanoseconds, 33000 giving 33000000. Decoding and presentation share one
    // time, which holds only for a stream whose frames are not reordered.
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts_us * GST_USECOND;
    GST_BUFFER_DURATION(buffer) = 33 * GST_MSECOND;
    last_pts_us_ = pts_us;
    pushed_ = true;
    // The push takes ownership of the buffer even when it fails, so there is nothing to release
    // here.
    return gst_app_src_push_buffer(src_, buffer) == GST_FLOW_OK;
  }

  //! Ends the stream and waits until the muxer has written the file's index.
  std::optional<std::string> finish() {
    // The muxer writes the index when the stream ends; stopping the pipeline without this would
    // leave a file that players cannot read.
    gst_app_src_end_of_stream(src_);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Blocks for up to 20 seconds and gives null when neither message arrives. The error case
    // matters, as a failed pipeline would not report the end of the stream.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    std::optional<std::string> failure;
    if (!message) {
      failure = "the recording did not finish writing";
    } else {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // The text is copied into the string before the error is freed.
        failure = error ? error->message : "the recording pipeline failed";
        if (error) g_error_free(error);
      }
      gst_message_unref(message);
    }
    // Comes after the wait, since it stops the elements at once; it also makes the sink close the
    // file.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    return failure;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstAppSrc* src_ = nullptr;
  std::uint64_t last_pts_us_ = 0;
  bool pushed_ = false;
};

//! One access unit in Annex-B form: 4-byte length prefixes become start codes; key frames get
//! the parameter sets in front.
std::vector<std::uint8_t> annex_b(const media::SampleBuffer& sample) {
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  // A sample without attachments counts as a key frame; otherwise the first attachment decides.
  const bool key = !sample.attachments() || sample.attachments()->empty() || !(*sample.attachments())[0].not_sync;
  // Repeating the parameter sets at key frames lets a decoder start at any of them.
  if (key && sample.format_description()) {
    for (std::size_t i = 0; i < sample.format_description()->parameter_set_count(); ++i) {
      auto set = sample.format_description()->h264_parameter_set(i);
      if (!set.ok()) continue;
      out.insert(out.end(), std::begin(kStart), std::end(kStart));
      out.insert(out.end(), set->bytes.begin(), set->bytes.end());
    }
  }
  auto bytes = sample.data_buffer()->bytes();
  // For the bytes 0 0 0 2 65 88 the length is 2, so a start code and the two bytes 65 88 are
  // written and the position ends at 6. Fewer than four remaining bytes cannot hold a length and
  // end the loop.
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    // The upper bytes are widened before the shift, because a byte promoted to int could overflow
    // when shifted by 24.
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    at += 4;
    // Compared by subtraction, which cannot wrap as the position is at most the size. A unit that
    // claims more than is left ends the loop, and the units before it are kept.
    if (length > bytes.size() - at) break;
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

// Runs on one thread of control: poll the surface, encode a frame, push the result to the writer,
// sleep. The output file is opened only after the arguments, the existing file and the device have
// been checked, so a refused command leaves an old file as it was.
int record_video(Context& context, const std::string& udid, std::span<const std::string> args) {
  std::optional<std::string> path;
  bool force = false;
  for (const auto& arg : args) {
    if (arg.starts_with("--codec=")) {
      if (arg != "--codec=h264") {
        context.err << "Error: this simulator records H.264 only.\n";
        return 1;
      }
    } else if (arg == "--force" || arg == "-f") {
      force = true;
    } else if (arg.starts_with("-") || path) {
      return usage(context);
    } else {
      path = arg;
    }
  }
  if (!path) return usage(context);
  // Kept beyond the next call, since its other switches act during and after the recording.
  const auto fault = verb_fault("io recordVideo");
  if (auto status = answered_by_fault(context, fault)) return *status;
  if (fault && !fault->stderr_text.empty()) context.err << fault->stderr_text << std::flush;
  std::error_code ec;
  if (!force && fs::exists(*path, ec)) {
    context.err << "Error: the file " << *path << " exists; use --force to replace it.\n";
    return 1;
  }
  int status = 0;
  long host_pid = 0;
  auto surface = device_surface(context, udid, status, &host_pid);
  if (!surface) return status;

  ::signal(SIGINT, fault && fault->ignore_interrupt ? SIG_IGN : &on_interrupt);

  Mp4Writer writer;
  if (auto failed = writer.open(*path)) {
    context.err << "Error: " << *failed << "\n";
    return 1;
  }
  const std::int32_t width = static_cast<std::int32_t>(surface->width());
  const std::int32_t height = static_cast<std::int32_t>(surface->height());
  // Filled by the encoder's callback and emptied by take_frame. The callback holds a reference to
  // it, so it is declared before the session and outlives it.
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> encoded;
  auto created = media::CompressionSession::create(
      width, height, media::kCodecH264, {},
      [&encoded](std::uint64_t ref, media::MediaStatus, std::shared_ptr<const media::SampleBuffer> sample) {
        // The reference number is the frame's time in microseconds, as handed to encode_frame, and
        // becomes the time stamp in the file.
        if (sample && sample->data_buffer()) encoded.emplace_back(annex_b(*sample), ref);
      },
      nullptr);
  if (!created.ok()) {
    context.err << "Error: the encoder does not open for " << width << "x" << height << "\n";
    return 1;
  }
  auto session = *created;
  // The settings are made before the encoder is prepared. The rate of 30 matches the 33 ms
  // interval, and a key frame at least every 60 frames means about one in two seconds while the
  // screen changes.
  session->set_property(media::CompressionProperty::real_time, true);
  session->set_property(media::CompressionProperty::expected_frame_rate, std::int64_t{30});
  session->set_property(media::CompressionProperty::max_key_frame_interval, std::int64_t{60});
  session->set_property(media::CompressionProperty::average_bit_rate, std::int64_t{4'000'000});
  if (session->prepare_to_encode_frames() != media::kMediaSuccess) {
    context.err << "Error: the encoder does not start\n";
    return 1;
  }

  std::uint64_t last_sequence = 0;
  // The default value marks that no frame has been encoded yet and forces the first one.
  auto last_encoded = Clock::time_point{};
  bool announced = false, failed = false;
  // Encodes the current front frame at `at` (microseconds since the start).
  auto take_frame = [&](std::uint64_t at_us) {
    auto frame = surface->lock_front();
    auto pixels = media::PixelBuffer::create(width, height);
    if (!pixels.ok()) return false;
    if (frame && frame->width() == static_cast<std::uint32_t>(width) && frame->height() == static_cast<std::uint32_t>(height)) {
      // Copied row by row, at 4 bytes a pixel, because the surface's stride may be wider than the
      // row: a width of 390 fills 1560 bytes, whatever the stride.
      for (std::int32_t y = 0; y < height; ++y)
        std::memcpy((*pixels)->row(y).data(), frame->pixels() + static_cast<std::size_t>(y) * frame->stride(),
                    static_cast<std::size_t>(width) * 4);
      // Taken from the frame just copied and not from the surface, so a change that arrives during
      // the copy still differs and is encoded on the next pass.
      last_sequence = frame->sequence();
    } else {
      // The encoder's size is fixed at the start, so a missing frame or one of another size is
      // recorded as zeroed pixels.
      std::memset((*pixels)->base_address(), 0, (*pixels)->data_size());
    }
    // The frame is let go before the encoding, so the surface is not held during the slow part.
    frame.reset();
    if (session->encode_frame(*pixels, media::MediaTime{static_cast<std::int64_t>(at_us), 1'000'000}, false, at_us) !=
        media::kMediaSuccess)
      return false;
    // The loop below reads the list without a lock, so the callbacks for this frame must have run
    // by then.
    session->complete_frames();
    for (auto& [bytes, pts] : encoded)
      if (!writer.push(std::move(bytes), pts)) return false;
    encoded.clear();
    return true;
  };

  // The recording starts with its first frame, once the encoder is ready.
  const auto start = Clock::now();
  auto host_checked = start;
  // An interrupt during the set-up skips the loop altogether; the frame taken after it still gives
  // the file a picture.
  while (!g_interrupted.load()) {
    const auto now = Clock::now();
    // A device that shut down ends the recording, which is finished as on an interrupt.
    if (now - host_checked >= std::chrono::seconds(1)) {
      host_checked = now;
      if (!process::running(host_pid)) break;
    }
    const auto at_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
    // Written once, on the first pass, and flushed so that a program waiting for the line sees it
    // at once.
    if (!announced) {
      announced = true;
      if (!(fault && fault->no_start_message)) context.err << "Recording started" << std::endl;
    }
    // Encodes for one of three reasons: no frame yet, a changed screen, or a still screen whose
    // last frame is old enough to repeat.
    if (last_encoded == Clock::time_point{} || surface->sequence() != last_sequence || now - last_encoded >= kIdleRepeat) {
      // A failure leaves the loop but not the function: the file is still finished before the
      // error is reported.
      if (!take_frame(at_us)) {
        failed = true;
        break;
      }
      last_encoded = now;
    }
    // Counted from the start of the pass, so the encoding time is part of the interval: 10 ms of
    // work leaves about 23 ms of sleep.
    std::this_thread::sleep_until(now + kFrameInterval);
  }
  // The last frame lasts until the interrupt, so the file's duration is the time recorded.
  if (!failed) {
    const auto at_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    // Stamped 33 ms early because push gives each buffer that duration: a stop at 2000000 gives
    // 1967000, which ends at 2000000. If the loop's last frame was at 1980000, push moves this one
    // to 1981000. Up to 33000 the time is used as it is, which avoids an unsigned wrap.
    failed = !take_frame(at_us > 33'000 ? at_us - 33'000 : at_us);
  }
  session->invalidate();
  if (fault && fault->finalize_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->finalize_delay_ms));
  // Done even after a failed frame. An error from here is reported in place of the encoding error
  // below.
  if (auto unfinished = writer.finish()) {
    context.err << "Error: " << *unfinished << "\n";
    return 1;
  }
  if (failed) {
    context.err << "Error: encoding a frame failed\n";
    return 1;
  }
  return 0;
}

}  // namespace

// The device comes before the operation, and the sub-verbs receive just the arguments after both.
int io(Context& context, std::span<const std::string> args) {
  if (args.size() < 2) return usage(context);
  if (args[1] == "screenshot") return screenshot(context, args[0], args.subspan(2));
  if (args[1] == "recordVideo") return record_video(context, args[0], args.subspan(2));
  context.err << "Unrecognized io operation: " << args[1] << "\n";
  return usage(context);
}

}  // namespace kelmora::platform::tools::simctl
