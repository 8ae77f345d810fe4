#include "transport/webrtc/webrtc_stack.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "logging/logging.hpp"
#include "transport/webrtc/gst_support.hpp"

namespace kelmora::transport::webrtc {
namespace {

// What the loop's end gets past a stop's bound that has run out.
constexpr auto kLoopEndFloor = std::chrono::milliseconds(100);

}  // namespace

// What the loop thread uses: it outlives the stack when that thread is left behind.
struct WebRtcStack::Shared {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  // GStreamer's initialisation and the `prepare` work not yet done.
  std::size_t warming = 1;
  bool left_warming_up = false;
  bool initialised = false;
  bool stopped = false;
  bool loop_ended = false;
  ~Shared() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

WebRtcStack::WebRtcStack() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<WebRtcStack> WebRtcStack::start() {
  std::shared_ptr<WebRtcStack> stack(new WebRtcStack());
  auto& shared = *stack->shared_;
  shared.context = g_main_context_new();
  shared.loop = g_main_loop_new(shared.context, FALSE);
  stack->thread_ = std::thread([shared = stack->shared_] {
    gst_init(nullptr, nullptr);
    {
      std::lock_guard lock(shared->mutex);
      shared->initialised = true;
      --shared->warming;
    }
    shared->changed.notify_all();
    g_main_context_push_thread_default(shared->context);
    g_main_loop_run(shared->loop);
    g_main_context_pop_thread_default(shared->context);
    {
      std::lock_guard lock(shared->mutex);
      shared->loop_ended = true;
    }
    shared->changed.notify_all();
  });
  return stack;
}

WebRtcStack::~WebRtcStack() { stop(); }

void WebRtcStack::wait_initialised() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->initialised; });
}

void WebRtcStack::invoke(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) {
      auto* task = new std::function<void()>(std::move(work));
      g_main_context_invoke_full(
          shared_->context, G_PRIORITY_DEFAULT,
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
  prepare([] {
    // The DTLS elements share one generated certificate, kept by the library: making one
    // element makes it.
    GstElement* made = gst_element_factory_make("dtlsdec", nullptr);
    gst::GstPtr<GstElement> dtls(made ? GST_ELEMENT(gst_object_ref_sink(made)) : nullptr);
  });
}

void WebRtcStack::prepare(std::function<void()> warm_up) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->warming;
  }
  invoke([shared = shared_, warm_up = std::move(warm_up)] {
    warm_up();
    std::lock_guard lock(shared->mutex);
    --shared->warming;
    shared->changed.notify_all();
  });
}

bool WebRtcStack::left_warming_up() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->left_warming_up;
}

void WebRtcStack::hold() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->held;
}

void WebRtcStack::tear_down(std::function<void()> work) {
  // The thread keeps what the count lives in, not the stack: the stack's last owner (the
  // process-wide one at exit included) then waits for the teardown in its stop.
  auto run = [shared = shared_, work = std::move(work)] {
    work();
    std::lock_guard lock(shared->mutex);
    if (shared->held > 0) --shared->held;
    shared->changed.notify_all();
  };
  try {
    // Detached: counted in `held`, which every stop waits for under its bound; it holds only
    // `shared_` and its own pipeline, so one still stuck when a stop gives up touches nothing freed.
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had: here, then.
    run();
  }
}

std::size_t WebRtcStack::held() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

bool WebRtcStack::stop(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool torn_down;
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stopped) return (shared_->loop_ended || shared_->left_warming_up) && shared_->held == 0;
    torn_down = shared_->changed.wait_until(lock, deadline, [&] { return shared_->held == 0; });
    shared_->stopped = true;
  }
  // Queued work still runs: the quit is dispatched after it.
  g_main_context_invoke_full(
      shared_->context, G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      shared_->loop, nullptr);
  // An idle loop ends at once: a stop with no time left still gives it that moment.
  auto loop_deadline = std::max(deadline, std::chrono::steady_clock::now() + kLoopEndFloor);
  bool ended;
  bool warming;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->changed.wait_until(lock, loop_deadline, [&] { return shared_->loop_ended; });
    // Work runs in order: while a warm-up is not done, the loop has not reached anything queued after it.
    warming = !ended && shared_->warming > 0;
    shared_->left_warming_up = warming;
  }
  if (thread_.joinable()) {
    if (ended) {
      thread_.join();
    } else if (warming) {
      // Still initialising or preparing: nothing of a stream waits on it, and it holds only
      // `shared_` (its own reference), so it touches nothing this stack frees.
      logging::info("kelmora::webrtc", "WebRTC loop left behind in its warm-up after {} ms", limit.count());
      thread_.detach();
      ended = true;
    } else {
      // Stuck in the media stack: it holds only `shared_` (its own reference), so it touches
      // nothing this stack frees; the process ends without it.
      logging::warn("kelmora::webrtc", "WebRTC loop did not end within {} ms", limit.count());
      thread_.detach();
    }
  }
  if (!torn_down) logging::warn("kelmora::webrtc", "WebRTC pipelines still being torn down after {} ms", limit.count());
  return ended && torn_down;
}

std::shared_ptr<WebRtcStack> webrtc_stack() {
  // Started on first use; its destructor stops the loop when the process ends.
  static const std::shared_ptr<WebRtcStack> stack = WebRtcStack::start();
  return stack;
}

}  // namespace kelmora::transport::webrtc
