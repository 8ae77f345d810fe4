/*
 * Turns GLib errors into text and lets a blocking thread await a GStreamer promise for a limited
 * time; wait() passes the GError of a failed reply to gerror_text.
 */
#include "transport/webrtc/gst_support.hpp"

namespace kelmora::transport::webrtc::gst {

std::string gerror_text(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

PromiseWait::PromiseWait() {
  // The promise holds its own shared_ptr to the state, so a reply that arrives after a timed-out
  // PromiseWait is gone still finds a live mutex.
  auto* self = new std::shared_ptr<State>(state_);
  promise_.reset(gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& state = *static_cast<std::shared_ptr<State>*>(data);
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }));
}

error::Result<const GstStructure*> PromiseWait::wait(std::string_view what) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, kLimit, [&] { return state_->done; }))
    return error::Error(std::string(what) + " timed out");
  lock.unlock();
  if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED)
    return error::Error(std::string(what) + " was interrupted");
  const GstStructure* reply = gst_promise_get_reply(promise_.get());
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    // gst_structure_get hands out a copy of the GError, which gerror_text frees; if none is read,
    // `err` stays null and `what` becomes the text.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    return error::Error(gerror_text(err, what));
  }
  return reply;
}

}  // namespace kelmora::transport::webrtc::gst
