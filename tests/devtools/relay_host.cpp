// A server for the relay tests: GET /relay?<percent-encoded upstream URL> upgrades and relays
// that WebSocket to the URL. Prints "listening PORT" once it accepts and "relay ended" after
// each relay; the log (KELMORA_LOG) goes to standard output too. Runs until standard input
// closes.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/pct_string_view.hpp>

#include "devtools/io/websocket_relay.hpp"
#include "http/websocket.hpp"
#include "logging/logging.hpp"
#include "transport/http_server.hpp"

using namespace kelmora;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

http::RoutePlan plan(const http::Request&) {
  http::RoutePlan plan;
  plan.handler = [](http::Request request, http::Responder respond) {
    if (request.path != "/relay" || !request.query) return respond(http::Response::text(404, "no relay here"));
    auto encoded = boost::urls::make_pct_string_view(*request.query);
    if (!encoded) return respond(http::Response::text(400, "the URL is not percent-encoded"));
    std::string url = encoded->decode();
    respond(http::websocket_accept([url](std::shared_ptr<http::WebSocket> browser) {
      devtools::proxy_websocket(std::move(browser), url, [] { say("relay ended"); });
    }));
  };
  return plan;
}

}  // namespace

int main() {
  logging::init();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto bound = transport::HttpServer::bind(io, {net::IpAddress::loopback_v4(), 0});
  if (!bound.ok()) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  auto server = std::move(bound).value();
  server->start(plan, [](error::Error) {}, 2);
  std::thread runner([&io] { io.run(); });
  say("listening " + std::to_string(server->local_address().port));
  char scratch[256];
  while (::read(STDIN_FILENO, scratch, sizeof scratch) > 0) {
  }
  server->stop_accepting().wait();
  guard.reset();
  io.stop();
  runner.join();
  server->stop();
  return 0;
}
