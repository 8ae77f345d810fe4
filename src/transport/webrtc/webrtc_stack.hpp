#pragma once
// The WebRTC stack's own GLib thread: a main loop on a context of its own, where pipelines are
// torn down (never on a streaming thread). The service owns one and stops it after the media
// streams; code that runs without a service (tests, tools) gets a process-wide one, stopped and
// joined when the process ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

  //! Counts a pipeline that is to be torn down on this loop; `release` ends the count.
  void hold();
  void release();
  //! Pipelines held now.
  std::size_t held() const;

  //! Waits up to `limit` for the held pipelines to be torn down, then quits the loop and joins
  //! its thread. Idempotent.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(2));

  struct Loop;

 private:
  WebRtcStack();
  std::unique_ptr<Loop> loop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool initialised_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

//! The process-wide stack, for peer connections made without a service's (tests, tools).
std::shared_ptr<WebRtcStack> webrtc_stack();

}  // namespace kelmora::transport::webrtc
