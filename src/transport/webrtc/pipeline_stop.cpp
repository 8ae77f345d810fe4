#include "transport/webrtc/internal/pipeline_stop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "logging/webrtc_targets.hpp"
#include "transport/webrtc/gst_support.hpp"

namespace kelmora::transport::webrtc {
namespace {

using gst::BufferPtr;
using gst::GstPtr;

//! Every element of `bin`, nested ones included, with a reference each.
std::vector<GstPtr<GstElement>> all_elements(GstBin* bin) {
  std::vector<GstPtr<GstElement>> elements;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        elements.emplace_back(GST_ELEMENT(g_value_dup_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        elements.clear();
        gst_iterator_resync(it);
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return elements;
}

std::vector<GstPtr<GstPad>> pads_of(GstElement* element) {
  std::vector<GstPtr<GstPad>> pads;
  GST_OBJECT_LOCK(element);
  for (GList* at = element->pads; at; at = at->next) pads.emplace_back(GST_PAD(gst_object_ref(at->data)));
  GST_OBJECT_UNLOCK(element);
  return pads;
}

bool made_by(GstElement* element, std::string_view factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::string_view(GST_OBJECT_NAME(factory)) == factory_name;
}

GstPadProbeReturn drop_data(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// A DTLS sender queues its close notice (an alert record) when its data input ends, if its
// handshake is done, and nothing after it; its own thread sends what it queued. The stop waits
// for the notice to have been handed downstream, at most this long (a sender that is stuck).
constexpr auto kCloseNoticeWait = std::chrono::milliseconds(1000);

// The notice is one datagram, lost for good at a viewer whose receive buffer is full of video.
// The video stops before it, and the same datagram goes again at these times after the first
// (the viewer drops a copy whose record it already has); by then the viewer has drained. With
// `kCloseNoticeWait` they stay within what a media stream waits for its teardown.
constexpr std::chrono::milliseconds kNoticeRepeats[] = {std::chrono::milliseconds(30), std::chrono::milliseconds(120),
                                                        std::chrono::milliseconds(300)};

// The notices still on their way out.
struct Notices {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
};
using NoticesPtr = std::shared_ptr<Notices>;

// One DTLS sender's notice: seen on its way downstream, then sent once its push returned (the
// idle probe for that holds only the count: the pad does not keep itself alive).
struct Notice {
  NoticesPtr notices;
  GstPtr<GstPad> src;
  std::atomic<bool> seen{false};
  BufferPtr datagram;  // under `notices->mutex`: what to send again
};
using NoticePtr = std::shared_ptr<Notice>;

bool connected(GstElement* dtlsenc) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(dtlsenc), "connection-state");
  // The enum is reached through function calls only: the enum-spec macros read a data table of
  // the object library, which the executable's lazily opened libraries cannot lend.
  if (!spec || !G_TYPE_IS_ENUM(spec->value_type)) return false;
  auto* values = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
  const GEnumValue* value = g_enum_get_value_by_nick(values, "connected");
  const bool known = value != nullptr;
  const gint wanted = known ? value->value : 0;
  g_type_class_unref(values);
  gint state = -1;
  g_object_get(dtlsenc, "connection-state", &state, nullptr);
  return known && state == wanted;
}

//! Whether `buffer` (one datagram of DTLS records) holds an alert record.
bool holds_alert(GstBuffer* buffer) {
  constexpr std::size_t kHeader = 13;  // type, version (2), epoch (2), sequence number (6), length (2)
  constexpr guint8 kAlert = 21;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  bool alert = false;
  for (std::size_t at = 0; !alert && at + kHeader <= map.size;) {
    alert = map.data[at] == kAlert;
    at += kHeader + ((std::size_t(map.data[at + 11]) << 8) | map.data[at + 12]);
  }
  gst_buffer_unmap(buffer, &map);
  return alert;
}

GstPadProbeReturn notice_sent(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& notices = **static_cast<NoticesPtr*>(data);
  std::lock_guard lock(notices.mutex);
  --notices.pending;
  notices.cv.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

// On the pad downstream of the sender: the sender's push of the notice is under way, so an
// idle probe on its pad is called once that push has returned.
GstPadProbeReturn watch_for_notice(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& notice = *static_cast<NoticePtr*>(data);
  if (notice->seen) return GST_PAD_PROBE_OK;
  GstBuffer* alert = nullptr;
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
    if (holds_alert(buffer)) alert = buffer;
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint i = 0, n = gst_buffer_list_length(list); !alert && i < n; ++i)
      if (holds_alert(gst_buffer_list_get(list, i))) alert = gst_buffer_list_get(list, i);
  }
  if (alert && !notice->seen.exchange(true)) {
    {
      std::lock_guard lock(notice->notices->mutex);
      notice->datagram.reset(gst_buffer_ref(alert));
    }
    gst_pad_add_probe(notice->src.get(), GST_PAD_PROBE_TYPE_IDLE, notice_sent, new NoticesPtr(notice->notices),
                      [](gpointer data) { delete static_cast<NoticesPtr*>(data); });
  }
  return GST_PAD_PROBE_OK;
}

//! Sends each notice again at `kNoticeRepeats`, once all of them have left (a push that has not
//! returned holds the way out, and a repeat would wait on it): from the DTLS sender's pad, whose
//! own thread sends nothing after its notice. A pad that refuses one is given no more.
void repeat_notices(const std::vector<NoticePtr>& sent) {
  std::vector<std::pair<GstPad*, GstBuffer*>> datagrams;
  for (const auto& notice : sent) {
    std::lock_guard lock(notice->notices->mutex);
    if (notice->datagram) datagrams.emplace_back(notice->src.get(), notice->datagram.get());
  }
  const auto first = std::chrono::steady_clock::now();
  for (auto after : kNoticeRepeats) {
    if (datagrams.empty()) return;
    std::this_thread::sleep_until(first + after);
    std::erase_if(datagrams, [](auto& datagram) { return gst_pad_push(datagram.first, gst_buffer_ref(datagram.second)) != GST_FLOW_OK; });
  }
}

//! Test switch: a teardown that never returns, as one stuck inside the media stack does.
bool teardown_held_for_tests() {
  static const bool held = [] {
    auto value = env::get("KELMORA_WEBRTC_TEST_HOLD_TEARDOWN");
    return value && *value == "1";
  }();
  return held;
}

}  // namespace

namespace internal {

//! Stops a peer connection's pipeline for good, from a thread that is none of its own:
//! - the viewer is told first: the video stops and the DTLS layer sends its close notice (the
//!   data-channel sender ends), so the browser's transport and channels close instead of waiting
//!   on a silent peer; the stop goes on once the notice has left (at most `kCloseNoticeWait`)
//!   and been sent again (`kNoticeRepeats`);
//! - nothing more enters the SCTP decoder, which makes a pad and starts its task for every new
//!   stream it hears of, also while it is being stopped (a task nothing would end);
//! - then the NULL state, and any pad task still running is flushed and stopped, so that the
//!   last unref (which joins each pad's task) cannot wait for ever.
void stop_pipeline(GstElement* pipeline) {
  auto elements = all_elements(GST_BIN(pipeline));
  for (auto& element : elements)
    if (made_by(element.get(), "srtpenc"))
      for (auto& pad : pads_of(element.get()))
        if (GST_PAD_IS_SRC(pad.get()))
          gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data,
                            nullptr, nullptr);
  auto notices = std::make_shared<Notices>();
  std::vector<std::pair<GstPtr<GstPad>, gulong>> watches;
  std::vector<NoticePtr> sent;
  for (auto& element : elements) {
    if (made_by(element.get(), "sctpdec")) {
      for (auto& pad : pads_of(element.get()))
        if (GST_PAD_IS_SINK(pad.get()))
          gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data,
                            nullptr, nullptr);
    } else if (made_by(element.get(), "dtlsenc")) {
      GstPtr<GstPad> sink(gst_element_get_static_pad(element.get(), "sink"));
      GstPtr<GstPad> src(gst_element_get_static_pad(element.get(), "src"));
      GstPtr<GstPad> downstream(src ? gst_pad_get_peer(src.get()) : nullptr);
      if (!sink || !downstream) continue;
      // Before its handshake is done, or once the viewer closed, it sends no notice.
      gulong probe = 0;
      if (connected(element.get())) {
        auto notice = std::make_shared<Notice>();
        notice->notices = notices;
        notice->src = std::move(src);
        {
          std::lock_guard lock(notices->mutex);
          ++notices->pending;
        }
        sent.push_back(notice);
        probe = gst_pad_add_probe(
            downstream.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), watch_for_notice,
            new NoticePtr(std::move(notice)), [](gpointer data) { delete static_cast<NoticePtr*>(data); });
      }
      bool ended = gst_pad_send_event(sink.get(), gst_event_new_eos());
      if (probe == 0) continue;
      watches.emplace_back(std::move(downstream), probe);
      if (!ended) {
        std::lock_guard lock(notices->mutex);
        --notices->pending;
      }
    }
  }
  bool left = false;
  {
    std::unique_lock lock(notices->mutex);
    left = notices->cv.wait_for(lock, kCloseNoticeWait, [&] { return notices->pending == 0; });
    if (!left)
      logging::warn(logging::webrtc_targets::webrtc, "WebRTC close notice not sent within {} ms: the viewer is not told",
                    kCloseNoticeWait.count());
  }
  for (auto& [pad, probe] : watches) gst_pad_remove_probe(pad.get(), probe);
  if (left) repeat_notices(sent);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  std::size_t stopped = 0;
  for (auto& element : all_elements(GST_BIN(pipeline))) {
    for (auto& pad : pads_of(element.get())) {
      GstTask* task = nullptr;
      GST_OBJECT_LOCK(pad.get());
      if (GST_PAD_TASK(pad.get())) task = GST_TASK(gst_object_ref(GST_PAD_TASK(pad.get())));
      GST_OBJECT_UNLOCK(pad.get());
      if (!task) continue;
      GstPtr<GstTask> held(task);
      if (gst_task_get_state(task) == GST_TASK_STOPPED) continue;
      ++stopped;
      gst_pad_send_event(pad.get(), gst_event_new_flush_start());
      gst_pad_stop_task(pad.get());
      gst_pad_set_active(pad.get(), FALSE);
    }
  }
  if (stopped > 0)
    logging::debug(logging::webrtc_targets::webrtc, "WebRTC teardown stopped {} pad task(s) left running", stopped);
  if (teardown_held_for_tests()) {
    std::mutex never;
    std::condition_variable wait;
    std::unique_lock lock(never);
    wait.wait(lock, [] { return false; });
  }
}

}  // namespace internal

}  // namespace kelmora::transport::webrtc
