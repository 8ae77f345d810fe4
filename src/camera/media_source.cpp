/*
 * Decodes still images and videos through GStreamer and copies each frame into a tightly packed
 * BGRA picture owned by the caller. A path is first opened and checked, then handed to GStreamer
 * as a URI that goes through the open descriptor, so that descriptor has to outlive the decoding.
 * One pipeline class does the decoding: still images take its first frame under a deadline, while
 * a video reader pulls frame after frame until the stream ends. GStreamer is initialised on first
 * use.
 */
#include "camera/media_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kelmora::camera {
namespace {

// The deleters let unique_ptr own GLib and GStreamer results; it skips the deleter for null, so a
// call that returned nothing needs no special case.
struct GstUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct SampleUnref {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using Element = std::unique_ptr<GstElement, GstUnref>;
using Sample = std::unique_ptr<GstSample, SampleUnref>;
using Message = std::unique_ptr<GstMessage, MessageUnref>;

// Entry points call this before any other GStreamer function; call_once makes a concurrent caller
// wait until gst_init has finished.
void init_media() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

//! uridecodebin → videoconvert → BGRA appsink, paused on the first frame's way.
class Pipeline {
 public:
  static error::Result<std::unique_ptr<Pipeline>> open(const std::string& uri) {
    init_media();
    GError* failure = nullptr;
    // With sync=false frames arrive as fast as they are decoded, so pacing is up to the caller.
    // max-buffers=2 makes the decoder wait once two frames are queued, which bounds memory without
    // dropping frames.
    Element pipeline(gst_parse_launch(
        "uridecodebin name=source ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false max-buffers=2",
        &failure));
    if (failure) {
      std::string text = failure->message;
      g_error_free(failure);
      return error::Error("media pipeline: " + text);
    }
    Element source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
    Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(source.get(), "uri", uri.c_str(), nullptr);
    auto out = std::unique_ptr<Pipeline>(new Pipeline(std::move(pipeline), std::move(sink)));
    // Catches an immediate failure only. Start-up may go on in the background, and an error found
    // then comes out through pull() and ended().
    if (gst_element_set_state(out->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return error::Error(out->bus_error().value_or("the media pipeline did not start"));
    return out;
  }

  // GStreamer requires an element to be in the NULL state before its last reference goes; this
  // also stops the streaming threads. The members are released after this body has run.
  ~Pipeline() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  std::optional<BgraPicture> pull(std::chrono::milliseconds wait) {
    Sample sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()),
                                               static_cast<GstClockTime>(wait.count()) * GST_MSECOND));
    // No sample means a timeout, the end of the stream or an error. Only the last two set ended_,
    // so after a plain timeout the caller may pull again. The bus is read only here, which lets
    // frames already queued come out before an error is reported.
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_.get()))) ended_ = true;
      if (auto failure = bus_error()) {
        ended_ = true;
        error_ = *failure;
      }
      return std::nullopt;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get()))) return std::nullopt;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return std::nullopt;
    BgraPicture picture;
    picture.width = static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(&frame));
    picture.height = static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(&frame));
    picture.bytes_per_row = std::size_t{picture.width} * 4;
    picture.pixels.resize(picture.bytes_per_row * picture.height);
    const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    // Rows in the mapped frame may be padded, so they are copied one at a time. With width 3 and
    // stride 16, row 1 is read from byte 16 and written at byte 12.
    for (std::uint32_t y = 0; y < picture.height; ++y)
      std::copy_n(data + y * stride, picture.bytes_per_row, picture.pixels.data() + y * picture.bytes_per_row);
    gst_video_frame_unmap(&frame);
    return picture;
  }

  bool ended() const { return ended_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Pipeline(Element pipeline, Element sink) : pipeline_(std::move(pipeline)), sink_(std::move(sink)) {}

  // Takes the next error off the bus without waiting, discarding other messages queued before it.
  // Since the message is consumed, pull() keeps its text in error_. The bus is not an element; the
  // cast merely reuses the Element holder, whose gst_object_unref fits any GstObject.
  std::optional<std::string> bus_error() {
    Element bus(reinterpret_cast<GstElement*>(gst_element_get_bus(pipeline_.get())));
    Message message(gst_bus_pop_filtered(GST_BUS(bus.get()), GST_MESSAGE_ERROR));
    if (!message) return std::nullopt;
    GError* failure = nullptr;
    gst_message_parse_error(message.get(), &failure, nullptr);
    std::string text = failure ? failure->message : "media error";
    if (failure) g_error_free(failure);
    return text;
  }

  Element pipeline_, sink_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

std::string file_uri(const std::string& path) {
  std::unique_ptr<gchar, GFree> uri(gst_filename_to_uri(path.c_str(), nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

// Passes calls on to the pipeline. The interface has no access to the error text, so a caller
// learns of a failure only as ended().
class PipelineVideoReader final : public VideoReader {
 public:
  explicit PipelineVideoReader(std::unique_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::optional<BgraPicture> next(std::chrono::milliseconds wait) override { return pipeline_->pull(wait); }
  bool ended() const override { return pipeline_->ended(); }

 private:
  std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace

// The type check uses fstat on the open descriptor, so it concerns the very file that will be
// read. Descriptor 7 yields a URI for /proc/self/fd/7, which works only while `file` stays open in
// this process; the caller must keep the MediaFile until reading is over.
error::Result<MediaFile> open_media_file(const std::string& path) {
  init_media();
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return error::Error(std::string("open: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return error::Error(std::string("fstat: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return error::Error("not a regular file");
  // The media library opens the path again: through the descriptor it reaches this file.
  auto uri = file_uri("/proc/self/fd/" + std::to_string(file.get()));
  if (uri.empty()) return error::Error("no URI for the file");
  return MediaFile{std::move(file), std::move(uri)};
}

std::optional<std::string> local_media_path(const std::string& argument) {
  if (argument.starts_with('/')) return argument;
  if (!argument.starts_with("file://")) return std::nullopt;
  std::unique_ptr<gchar, GFree> path(g_filename_from_uri(argument.c_str(), nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

error::Result<BgraPicture> first_picture(const std::string& path) {
  // Declared before the pipeline and therefore destroyed after it, which keeps the descriptor open
  // while GStreamer reads.
  auto media = open_media_file(path);
  if (!media.ok()) return std::move(media).error();
  auto pipeline = Pipeline::open(media->uri);
  if (!pipeline.ok()) return std::move(pipeline).error();
  std::optional<BgraPicture> picture;
  // Short pulls let the loop notice an end or error soon, and the deadline can be overrun by about
  // one 50 ms wait. A timeout without a media error is reported as "no picture".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!picture && !(*pipeline)->ended() && std::chrono::steady_clock::now() < deadline)
    picture = (*pipeline)->pull(std::chrono::milliseconds(50));
  if (!picture) return error::Error((*pipeline)->error().value_or("no picture"));
  return std::move(*picture);
}

error::Result<BgraPicture> decode_image(const std::string& path) {
  auto picture = first_picture(path);
  if (!picture.ok()) return picture;
  // Adding 127 before the division rounds to nearest: colour 200 at alpha 128 gives (25600 + 127)
  // / 255 = 100. Alpha 0 turns the colour black, and alpha 255 would change nothing, so it is
  // skipped.
  for (std::size_t at = 0; at + 3 < picture->pixels.size(); at += 4) {
    const unsigned alpha = picture->pixels[at + 3];
    if (alpha == 255) continue;
    for (int c = 0; c < 3; ++c)
      picture->pixels[at + c] = static_cast<std::uint8_t>((picture->pixels[at + c] * alpha + 127) / 255);
  }
  return picture;
}

std::optional<VideoInput> video_input(const std::string& argument) {
  init_media();
  auto path = local_media_path(argument);
  // Local paths were recognised above, so a text with a scheme here is passed on unopened. Text
  // without one, such as "clip.mp4", falls through and is opened relative to the working
  // directory.
  if (!path && gst_uri_is_valid(argument.c_str())) {
    std::unique_ptr<gchar, GFree> scheme(gst_uri_get_protocol(argument.c_str()));
    if (scheme && *scheme.get()) return VideoInput{argument, {}};
  }
  if (argument.empty()) return std::nullopt;
  auto media = open_media_file(path.value_or(argument));
  if (!media.ok()) return std::nullopt;
  return VideoInput{std::move(media->uri), std::move(media->file)};
}

// The reader does not hold the local file itself: for a URI from open_media_file, the caller keeps
// the descriptor open alongside the reader.
error::Result<std::unique_ptr<VideoReader>> VideoReader::open(const std::string& uri) {
  auto pipeline = Pipeline::open(uri);
  if (!pipeline.ok()) return std::move(pipeline).error();
  return std::unique_ptr<VideoReader>(new PipelineVideoReader(std::move(*pipeline)));
}

}  // namespace kelmora::camera
