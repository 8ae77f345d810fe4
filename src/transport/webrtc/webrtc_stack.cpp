#include "transport/webrtc/webrtc_stack.hpp"

#include "transport/webrtc/gst_support.hpp"

namespace kelmora::transport::webrtc {

struct WebRtcStack::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  ~Loop() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

WebRtcStack::WebRtcStack() : loop_(std::make_unique<Loop>()) {}

std::shared_ptr<WebRtcStack> WebRtcStack::start() {
  std::shared_ptr<WebRtcStack> stack(new WebRtcStack());
  stack->loop_->context = g_main_context_new();
  stack->loop_->loop = g_main_loop_new(stack->loop_->context, FALSE);
  stack->thread_ = std::thread([self = stack.get(), loop = stack->loop_.get()] {
    gst_init(nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->initialised_ = true;
    }
    self->changed_.notify_all();
    g_main_context_push_thread_default(loop->context);
    g_main_loop_run(loop->loop);
    g_main_context_pop_thread_default(loop->context);
  });
  return stack;
}

WebRtcStack::~WebRtcStack() { stop(); }

void WebRtcStack::wait_initialised() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return initialised_; });
}

void WebRtcStack::invoke(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      auto* task = new std::function<void()>(std::move(work));
      g_main_context_invoke_full(
          loop_->context, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      return;
    }
  }
  work();
}

void WebRtcStack::prepare() {
  invoke([] {
    // The DTLS elements share one generated certificate, kept by the library: making one
    // element makes it.
    GstElement* made = gst_element_factory_make("dtlsdec", nullptr);
    gst::GstPtr<GstElement> dtls(made ? GST_ELEMENT(gst_object_ref_sink(made)) : nullptr);
  });
}

void WebRtcStack::hold() {
  std::lock_guard lock(mutex_);
  ++held_;
}

void WebRtcStack::release() {
  std::lock_guard lock(mutex_);
  if (held_ > 0) --held_;
  changed_.notify_all();
}

std::size_t WebRtcStack::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void WebRtcStack::stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    changed_.wait_for(lock, limit, [&] { return held_ == 0; });
    stopped_ = true;
  }
  // Queued work still runs: the quit is dispatched after it.
  g_main_context_invoke_full(
      loop_->context, G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_->loop, nullptr);
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<WebRtcStack> webrtc_stack() {
  // Started on first use; its destructor stops and joins the loop when the process ends.
  static const std::shared_ptr<WebRtcStack> stack = WebRtcStack::start();
  return stack;
}

}  // namespace kelmora::transport::webrtc
