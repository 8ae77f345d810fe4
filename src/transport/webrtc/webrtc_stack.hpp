#pragma once
// The WebRTC stack's own GLib thread: a main loop on a context of its own for work that must not
// run on a streaming thread, and the teardown of pipelines, each on a thread of its own so that
// one teardown stuck inside the media stack holds neither the loop nor the others. The service
// owns one and stops it after the media streams; code that runs without a service (tests, tools)
// gets a process-wide one, stopped when the process ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace kelmora::transport::webrtc {

class WebRtcStack {
 public:
  //! Starts the loop thread, which first initialises GStreamer (a plugin scan may take a while:
  //! the caller does not wait for it).
  static std::shared_ptr<WebRtcStack> start();
  //! `stop()`.
  ~WebRtcStack();
  WebRtcStack(const WebRtcStack&) = delete;
  WebRtcStack& operator=(const WebRtcStack&) = delete;

  //! Waits until GStreamer is initialised; call before making any element.
  void wait_initialised();
  //! Runs `work` on the loop thread. Once the loop has stopped, runs it on the calling thread.
  void invoke(std::function<void()> work);
  //! Makes the DTLS certificate the connections share on the loop thread, so the first viewer
  //! does not wait for it.
  void prepare();
  //! Runs `warm_up` on the loop thread as `prepare` does: a stop does not wait for it.
  void prepare(std::function<void()> warm_up);

  //! Counts a pipeline that is to be torn down through `tear_down`.
  void hold();
  //! Runs `work` (a held pipeline's teardown) on a new thread, then ends its count. `stop` (the
  //! destructor's too) waits for it under its bound; one that never returns is left behind.
  void tear_down(std::function<void()> work);
  //! Pipelines held now.
  std::size_t held() const;

  //! Waits up to `limit` in all for the held pipelines to be torn down and for the loop thread
  //! to end once the queued work has run (the loop gets at least 100 ms, so that a bound used up
  //! elsewhere does not leave an idle loop behind). True when both happened; false leaves what still
  //! runs behind (the process must not unload what it uses). A loop still initialising
  //! GStreamer or running a `prepare` when the bound ends holds no stream: it is left behind,
  //! and the stop is still true. Idempotent.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(2));
  //! Whether a stop left the loop thread behind in its warm-up (the process must then end
  //! without unloading what it uses).
  bool left_warming_up() const;

  struct Shared;

 private:
  WebRtcStack();
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

//! The process-wide stack, for peer connections made without a service's (tests, tools).
std::shared_ptr<WebRtcStack> webrtc_stack();

}  // namespace kelmora::transport::webrtc
