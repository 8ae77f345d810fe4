#include "main/serve.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_state/app_state.hpp"
#include "api/router/router.hpp"
#include "auth/access.hpp"
#include "auth/service_host.hpp"
#include "logging/logging.hpp"
#include "main/bonjour_advertisement.hpp"
#include "service/state_paths.hpp"
#include "static_files/serve.hpp"
#include "transport/http_server.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "watchdog/health_watchdog.hpp"
#include "watchdog/quit_key.hpp"

namespace kelmora {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kelmora::server";

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The first of the endings decides the result; later ones are ignored.
class Ending {
 public:
  void finish(error::Status status) {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(status);
    done_.notify_all();
  }
  error::Status wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<error::Status> result_;
};

// Rewrites the heartbeat cell every second on the runtime; the health watchdog reads it.
class Heartbeat {
 public:
  Heartbeat(asio::io_context& io, HeartbeatCell cell) : timer_(io), cell_(std::move(cell)) {}
  void tick() {
    cell_->store(unix_now(), std::memory_order_relaxed);
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

 private:
  asio::steady_timer timer_;
  HeartbeatCell cell_;
};

}  // namespace

error::Status serve(const ServeOptions& options) {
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

  auto state = api::routes::AppState::create(*config);
  auto fallback = [root = std::make_shared<const std::filesystem::path>(client_root),
                   shared_config = std::make_shared<const config::Config>(*config)](http::Request request,
                                                                                    http::Responder respond) {
    std::optional<std::string_view> token;
    if (auth::peer_is_loopback(request.peer) && auth::host_names_service(*shared_config, request.headers))
      token = shared_config->access_token;
    respond(static_files::serve_static(*root, request.method, request.target, token));
  };
  auto router = api::routes::router(std::move(state), fallback);

  // One worker per core serves connections; one more thread accepts and runs signals and timers.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(1);
  net::SocketAddress listen{config->bind, config->port};
  auto server = transport::HttpServer::bind(io, listen);
  if (!server.ok()) return std::move(server).error();

  auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(unix_now());
  start_server_health_watchdog(listen, heartbeat, config->access_token);
  auto bonjour = BonjourAdvertisement::start(*config);
  transport::webrtc::prepare_webrtc_stack();

  logging::info(kTarget, "HTTP listening on http://{}", listen.to_string());
  logging::info(kTarget, "Serving client from {}", client_root);
  logging::info(kTarget, "API requests require the access token (header x-kelmora-token, or the pairing flow)");

  Ending ending;
  (*server)->start([router](const http::Request& head) { return router->plan(head); },
                   [&ending](error::Error e) { ending.finish(std::move(e).context("serve HTTP")); }, workers);

  Heartbeat heartbeat_task(io, heartbeat);
  heartbeat_task.tick();

  auto quit_guard = start_quit_key_listener([&ending] { ending.finish({}); });

  asio::signal_set interrupt(io);
  boost::system::error_code sigint_ec;
  interrupt.add(SIGINT, sigint_ec);
  if (sigint_ec) ending.finish({});
  interrupt.async_wait([&ending](boost::system::error_code ec, int) {
    if (ec != asio::error::operation_aborted) ending.finish({});
  });
  asio::signal_set terminate(io);
  boost::system::error_code term_ec;
  terminate.add(SIGTERM, term_ec);
  if (term_ec) {
    logging::warn(kTarget, "Unable to install SIGTERM handler: {}", term_ec.message());
  } else {
    terminate.add(SIGHUP, term_ec);
    if (term_ec) logging::warn(kTarget, "Unable to install SIGHUP handler: {}", term_ec.message());
    else terminate.async_wait([&ending](boost::system::error_code ec, int) {
      if (ec != asio::error::operation_aborted) ending.finish({});
    });
  }

  std::thread control([&io] { io.run(); });

  error::Status result = ending.wait();

  // Clean-up: the terminal first, then the advertisement; in-flight requests are abandoned.
  quit_guard.reset();
  bonjour.reset();
  (*server)->stop();
  io.stop();
  control.join();
  return result;
}

}  // namespace kelmora
