#include "main/service.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "control/control_queue.hpp"
#include "control/step_jobs.hpp"
#include "api/router/router.hpp"
#include "logging/logging.hpp"
#include "main/static_fallback.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "service/state_paths.hpp"
#include "simulators/registry.hpp"
#include "watchdog/fd_pressure_watchdog.hpp"
#include "watchdog/health_probe.hpp"
#include "webkit/discovery_monitor.hpp"
#include "webkit/target_relay.hpp"

namespace kelmora::main {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kelmora::server";

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Rewrites the heartbeat cell every second on the control thread; the health watchdog reads it.
class HeartbeatTask {
 public:
  HeartbeatTask(asio::io_context& io, watchdog::HeartbeatCell cell) : timer_(io), cell_(std::move(cell)) {}
  void tick() {
    cell_->store(unix_now(), std::memory_order_relaxed);
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

 private:
  asio::steady_timer timer_;
  watchdog::HeartbeatCell cell_;
};

// Keeps SIGTERM and SIGHUP caught for the rest of the process: Asio gives a signal its default
// action back when the last set that holds it lets it go, and a stop signal in the instant
// before the watch's end ignores it would end the process by that action. This set is never
// waited on and never destroyed.
void hold_stop_signals_for_the_process() {
  static auto* const io = new asio::io_context();
  static auto* const held = new asio::signal_set(*io, SIGTERM, SIGHUP);
  (void)held;
}

// SIGINT, SIGTERM and SIGHUP each ask for the stop.
class SignalWatch {
 public:
  SignalWatch(asio::io_context& io, Service& service) : interrupt_(io), terminate_(io) {
    hold_stop_signals_for_the_process();
    boost::system::error_code ec;
    interrupt_.add(SIGINT, ec);
    if (ec) {
      service.request_stop();
      return;
    }
    interrupt_.async_wait([&service](boost::system::error_code ec, int) {
      if (ec != asio::error::operation_aborted) service.request_stop();
    });
    terminate_.add(SIGTERM, ec);
    if (ec) {
      logging::warn(kTarget, "Unable to install SIGTERM handler: {}", ec.message());
      return;
    }
    terminate_.add(SIGHUP, ec);
    if (ec) {
      logging::warn(kTarget, "Unable to install SIGHUP handler: {}", ec.message());
      return;
    }
    terminate_.async_wait([&service](boost::system::error_code ec, int) {
      if (ec != asio::error::operation_aborted) service.request_stop();
    });
  }

  // A stop road signals the service's group and then the service: a TERM or HUP that comes once
  // the watch is gone, while the process ends, must not end it by the signal's default action
  // (the held set keeps them caught while this one is cleared; then they are ignored).
  ~SignalWatch() {
    boost::system::error_code ec;
    terminate_.clear(ec);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
  }

 private:
  asio::signal_set interrupt_;
  asio::signal_set terminate_;
};

Service::Service(config::Config config, std::string client_root, std::string access_token_kept,
                 std::shared_ptr<transport::webrtc::WebRtcStack> webrtc,
                 std::shared_ptr<transport::webrtc::MediaStreamTable> media_streams)
    : config_(std::move(config)),
      client_root_(std::move(client_root)),
      access_token_kept_(std::move(access_token_kept)),
      pool_(std::make_shared<runtime::BlockingPool>()),
      state_(api::routes::AppState::create(config_, pool_)),
      webrtc_(std::move(webrtc)),
      media_streams_(std::move(media_streams)),
      heartbeat_(std::make_shared<std::atomic<std::uint64_t>>(unix_now())) {
  state_.webrtc_stack = webrtc_;
  state_.media_streams = media_streams_;
}

error::Result<std::unique_ptr<Service>> Service::create(const ServeOptions& options) {
  std::string client_root;
  if (options.client_root) {
    client_root = *options.client_root;
  } else {
    auto root = service::default_client_root();
    if (!root.ok()) return std::move(root).error();
    client_root = root->string();
  }
  auto config = config::Config::create({.port = options.port,
                                        .client_root = client_root,
                                        .bind = options.bind,
                                        .advertise_host = options.advertise_host,
                                        .server_kind = options.server_kind,
                                        .video_codec = options.video_codec,
                                        .low_latency = options.low_latency,
                                        .access_token = options.access_token,
                                        .pairing_code = options.pairing_code});
  if (!config.ok()) return std::move(config).error();

  std::unique_ptr<Service> service(new Service(std::move(*config), std::move(client_root), options.access_token_kept,
                                               transport::webrtc::WebRtcStack::start(),
                                               std::make_shared<transport::webrtc::MediaStreamTable>()));
  net::SocketAddress listen{service->config_.bind, service->config_.port};
  auto server = transport::HttpServer::bind(service->io_, listen);
  if (!server.ok()) return std::move(server).error();
  service->server_ = std::move(*server);
  return service;
}

void Service::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  webrtc_->prepare();

  fd_watchdog_ = watchdog::start_fd_pressure_watchdog();
  auto listen = server_->local_address();
  // The probe goes through the server's own private connection: the whole HTTP road, but no
  // slot of the public listener's table, which clients may fill.
  watchdog::HealthProbe probe = [server = server_.get(), token = config_.access_token](std::chrono::milliseconds limit) {
    return watchdog::http_health_probe(server->open_private_connection(), limit, token);
  };
  health_watchdog_ = watchdog::start_server_health_watchdog(std::move(probe), heartbeat_, watchdog::health_watchdog_timing());
  bonjour_ = BonjourAdvertisement::start(config_);

  logging::info(kTarget, "HTTP listening on http://{}", listen.to_string());
  logging::info(kTarget, "Serving client from {}", client_root_);
  if (std::error_code ec; !std::filesystem::is_directory(client_root_, ec))
    logging::warn(kTarget, "Client folder {} does not exist: `/` and the other client paths answer 404", client_root_);
  logging::info(kTarget, "API requests require the access token (header x-kelmora-token, or the pairing flow); it is kept {}",
                access_token_kept_);

  // One worker per core serves connections; the control thread accepts and runs signals and timers.
  auto router = api::routes::router(state_, static_fallback(config_, client_root_, pool_));
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // Only the cores this process may run on: more workers would only take turns on them.
  if (cpu_set_t cores; sched_getaffinity(0, sizeof cores, &cores) == 0)
    workers = std::clamp(static_cast<unsigned>(CPU_COUNT(&cores)), 1u, workers);
  // Stop signals are taken before the first request is: a client that saw the service answer may
  // stop it at once.
  signals_ = std::make_unique<SignalWatch>(io_, *this);
  server_->start([router](const http::Request& head) { return router->plan(head); },
                 [this](error::Error e) { request_stop(std::move(e).context("serve HTTP")); }, workers);

  heartbeat_task_ = std::make_unique<HeartbeatTask>(io_, heartbeat_);
  heartbeat_task_->tick();
  quit_key_ = watchdog::start_quit_key_listener([this] { request_stop(); });
  control_ = std::thread([this] { io_.run(); });
}

void Service::request_stop(error::Status status) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(status);
    ended_.notify_all();
  }
  // Input stops here, on the thread that asked (the signal's, the quit key's), not once the main
  // thread has woken to run the stop: queued messages are dropped and a finger still down is
  // lifted, so nothing more reaches a device after the request; running steps end at their next
  // input event.
  control::stop_control_queues();
  control::stop_step_jobs();
}

error::Status Service::run_until_stopped() {
  error::Status result;
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return result_.has_value(); });
    result = *result_;
  }
  stop();
  return result;
}

void Service::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto began = std::chrono::steady_clock::now();
  logging::info(kTarget, "Stopping the service");
  // Every wait below has a bound of its own; this one holds for whatever has none.
  std::jthread guard([this](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any finished;
    std::unique_lock lock(mutex);
    if (finished.wait_for(lock, done, kStopGuard, [] { return false; }) || done.stop_requested()) return;
    logging::warn(kTarget, "The stop has not finished after {} ms; ending the process", kStopGuard.count());
    runtime::run_shutdown_hooks();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code());
  });
  // The watchdogs first: a service that stops answering must not be restarted. A probe under
  // way still ends; the joins wait at the end.
  health_watchdog_.request_stop();
  fd_watchdog_.request_stop();
  quit_key_.reset();
  bonjour_.reset();
  std::shared_future<void> accepting_stopped;
  if (started_ && server_) accepting_stopped = server_->stop_accepting();
  if (accepting_stopped.valid()) accepting_stopped.wait();
  media_streams_->stop_all();
  // The WebKit monitors end before the pool: list requests still waiting are answered now.
  state_.webkit_monitors->stop();
  // Relays waiting on a discovery end before the pool drops its queued tools.
  state_.webkit_relays->stop();
  // Every session is closed on the pool; running blocking calls get what is left of the bound.
  auto deadline = std::chrono::steady_clock::now() + kBlockingCallLimit;
  bool closed = state_.registry.shutdown(deadline);
  auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  bool drained = pool_->shutdown_for(std::chrono::duration_cast<std::chrono::milliseconds>(left)) && closed;
  // Every answer of a blocking call has been handed to its connection by now.
  if (server_) server_->stop();
  io_.stop();
  if (control_.joinable()) control_.join();
  // Pipelines still being torn down, and the loop, get what is left of the stop's bound.
  auto stop_left = std::max(std::chrono::steady_clock::duration::zero(), began + kStopLimit - std::chrono::steady_clock::now());
  bool webrtc_ended = webrtc_->stop(std::chrono::duration_cast<std::chrono::milliseconds>(stop_left));
  // Modules' own clean-up (shared memory, child tools, temporary files) once nothing serves.
  runtime::run_shutdown_hooks();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (!drained || !webrtc_ended) {
    logging::warn(kTarget, "Stopped after {} ms with {} still running; ending the process", took.count(),
                  !drained ? "blocking calls" : "WebRTC teardowns");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code());
  }
  if (health_watchdog_.joinable()) health_watchdog_.join();
  if (fd_watchdog_.joinable()) fd_watchdog_.join();
  logging::info(kTarget, "Service stopped in {} ms", took.count());
  if (webrtc_->left_warming_up()) {
    // Its loop thread is still inside GStreamer: the process ends without unloading it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exit_code());
  }
}

int Service::exit_code() {
  std::lock_guard lock(mutex_);
  return !result_ || result_->ok() ? 0 : 1;
}

Service::~Service() {
  request_stop();
  stop();
}

}  // namespace kelmora::main
