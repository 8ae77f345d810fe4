#pragma once
// The service's owner: configuration, state, router, listener, watchdogs, advertisement,
// heartbeat, quit key and signals, the blocking pool, the session registry, the media streams
// (with the threads that feed them) and the WebRTC stack's loop, declared in the order they
// depend on each other. It starts them, and on the first ending (SIGTERM, SIGHUP, SIGINT, the
// quit key, a failure or `request_stop`) stops the control queues at once, then the rest in the
// order that keeps every one's users alive: watchdogs, listener, media streams and their feeding
// threads, native sessions, blocking calls (bounded), HTTP workers, the WebRTC loop and its
// teardowns (bounded); a guard ends the process should any other part of the stop hang.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app_state/app_state.hpp"
#include "error/result.hpp"
#include "main/bonjour_advertisement.hpp"
#include "main/serve.hpp"
#include "runtime/blocking_pool.hpp"
#include "transport/http_server.hpp"
#include "transport/webrtc/media_stream_table.hpp"
#include "transport/webrtc/webrtc_stack.hpp"
#include "watchdog/health_watchdog.hpp"
#include "watchdog/quit_key.hpp"

namespace kelmora::main {

class HeartbeatTask;
class SignalWatch;

class Service {
 public:
  //! How long the stop waits for blocking calls that are still running.
  static constexpr std::chrono::milliseconds kBlockingCallLimit{1000};
  //! How long the whole stop may take before the process ends without the rest (a teardown
  //! stuck inside the media stack included).
  static constexpr std::chrono::milliseconds kStopLimit{1500};
  //! Past this, whatever part of the stop still waits (a join of a thread stuck anywhere), the
  //! process runs the clean-up hooks not yet run and ends.
  static constexpr std::chrono::milliseconds kStopGuard{1900};

  //! Resolves the configuration, binds the listener and builds the state; nothing runs yet.
  static error::Result<std::unique_ptr<Service>> create(const ServeOptions& options);
  //! Starts the watchdogs, the HTTP workers and the control thread (signals, heartbeat).
  void start();
  //! Asks for the stop with `status` as the result, unless an ending came first, and stops every
  //! control queue at once. Any thread but a control queue's own.
  void request_stop(error::Status status = {});
  //! Waits for the first ending, stops everything and returns its status. When blocking calls
  //! outlive `kBlockingCallLimit`, or the WebRTC stack's loop and teardowns what is left of
  //! `kStopLimit`, the process ends here with the status's exit code instead (0 or 1): they
  //! still use what a return would destroy.
  error::Status run_until_stopped();
  //! Stops what still runs (as `run_until_stopped` does) and waits for it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const transport::HttpServer& server() const { return *server_; }
  const api::routes::AppState& state() const { return state_; }

 private:
  Service(config::Config config, std::string client_root, std::string access_token_kept,
          std::shared_ptr<transport::webrtc::WebRtcStack> webrtc,
          std::shared_ptr<transport::webrtc::MediaStreamTable> media_streams);
  void stop();
  //! The exit code of the first ending's status.
  int exit_code();

  const config::Config config_;
  const std::string client_root_;
  const std::string access_token_kept_;
  std::shared_ptr<runtime::BlockingPool> pool_;
  //! Holds the session registry, whose creations and releases run on the pool, and hands the
  //! two below to the offers.
  api::routes::AppState state_;
  std::shared_ptr<transport::webrtc::WebRtcStack> webrtc_;
  //! The media streams and the threads that feed them.
  std::shared_ptr<transport::webrtc::MediaStreamTable> media_streams_;
  boost::asio::io_context io_{1};
  std::unique_ptr<transport::HttpServer> server_;
  watchdog::HeartbeatCell heartbeat_;
  std::unique_ptr<HeartbeatTask> heartbeat_task_;
  std::unique_ptr<SignalWatch> signals_;
  std::jthread fd_watchdog_;
  std::jthread health_watchdog_;
  std::optional<BonjourAdvertisement> bonjour_;
  std::optional<watchdog::TerminalGuard> quit_key_;
  std::thread control_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<error::Status> result_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace kelmora::main
