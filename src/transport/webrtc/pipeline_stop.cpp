#include "transport/webrtc/internal/pipeline_stop.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "logging/webrtc_targets.hpp"
#include "transport/webrtc/gst_support.hpp"

namespace kelmora::transport::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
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

// What left the DTLS senders since the close notices were queued.
struct Flushed {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t sent = 0;
  Clock::time_point last;
};

GstPadProbeReturn note_sent(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& flushed = **static_cast<std::shared_ptr<Flushed>*>(data);
  std::lock_guard lock(flushed.mutex);
  ++flushed.sent;
  flushed.last = Clock::now();
  flushed.cv.notify_all();
  return GST_PAD_PROBE_OK;
}

// How long the close notice to the viewer may take to leave before the pipeline stops, and the
// quiet on the DTLS sender that says it has: the notice is the last record it queues.
constexpr auto kCloseNoticeWait = std::chrono::milliseconds(150);
constexpr auto kCloseNoticeQuiet = std::chrono::milliseconds(10);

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
//! - the viewer is told first: the DTLS layer sends its close notice (the data-channel sender
//!   ends), so the browser's transport and channels close instead of waiting on a silent peer;
//! - nothing more enters the SCTP decoder, which makes a pad and starts its task for every new
//!   stream it hears of, also while it is being stopped (a task nothing would end);
//! - then the NULL state, and any pad task still running is flushed and stopped, so that the
//!   last unref (which joins each pad's task) cannot wait for ever.
void stop_pipeline(GstElement* pipeline) {
  auto elements = all_elements(GST_BIN(pipeline));
  auto flushed = std::make_shared<Flushed>();
  std::vector<std::pair<GstPtr<GstPad>, gulong>> notices;
  for (auto& element : elements) {
    if (made_by(element.get(), "sctpdec")) {
      for (auto& pad : pads_of(element.get()))
        if (GST_PAD_IS_SINK(pad.get()))
          gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data,
                            nullptr, nullptr);
    } else if (made_by(element.get(), "dtlsenc")) {
      GstPtr<GstPad> sink(gst_element_get_static_pad(element.get(), "sink"));
      GstPtr<GstPad> src(gst_element_get_static_pad(element.get(), "src"));
      if (!sink || !src || !gst_pad_is_linked(src.get())) continue;
      gulong probe = gst_pad_add_probe(
          src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), note_sent,
          new std::shared_ptr<Flushed>(flushed), [](gpointer data) { delete static_cast<std::shared_ptr<Flushed>*>(data); });
      if (gst_pad_send_event(sink.get(), gst_event_new_eos())) notices.emplace_back(std::move(src), probe);
    }
  }
  if (!notices.empty()) {
    // Its EOS queued the notice behind what was waiting: it has left once something was sent
    // and the sender has gone quiet.
    auto deadline = Clock::now() + kCloseNoticeWait;
    std::unique_lock lock(flushed->mutex);
    flushed->sent = 0;
    while (Clock::now() < deadline) {
      if (flushed->sent > 0 && Clock::now() - flushed->last >= kCloseNoticeQuiet) break;
      flushed->cv.wait_for(lock, kCloseNoticeQuiet / 2);
    }
  }
  for (auto& [pad, probe] : notices) gst_pad_remove_probe(pad.get(), probe);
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
