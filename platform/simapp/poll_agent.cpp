// The long-poll carrier: the agent asks GET /api/inspector/poll?processIdentifier=<pid> again and
// again on one kept-alive connection; each 200 answer is one request, whose reply it posts to
// POST /api/inspector/response on a connection of its own ({"processIdentifier","id", and
// "result" or "error" as the behaviour gives them); 204 means nothing came. A refused poll or a
// lost connection is tried again after a pause, until the app stops.
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/simapp/agent_io.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

std::string route(const Endpoint& endpoint, std::string_view path) {
  std::string base = endpoint.target;
  if (auto query = base.find('?'); query != std::string::npos) base.resize(query);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

std::string host_field(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

//! Connects `stream` to the service; false when that fails.
asio::awaitable<bool> connect(beast::tcp_stream& stream, const Endpoint& endpoint) {
  beast::error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto addresses = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  stream.expires_after(std::chrono::seconds(5));
  co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  stream.socket().set_option(tcp::no_delay(true));
  co_return true;
}

//! Posts one reply; what the service answers is not looked at beyond its arrival.
asio::awaitable<void> post_reply(const AgentCore& core, AgentLife& life, Json reply, std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    const bool waited = co_await pause(life, delay);
    if (!waited) co_return;
  }
  const auto& endpoint = core.settings().endpoint;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  AgentLife::Hook hook(life, [&stream] { stream.close(); });
  const bool connected = co_await connect(stream, endpoint);
  if (!connected) co_return;
  Json body = {{"processIdentifier", core.app().pid}, {"id", reply["id"]}};
  if (auto error = reply.find("error"); error != reply.end()) body["error"] = *error;
  else if (auto result = reply.find("result"); result != reply.end()) body["result"] = *result;
  http::request<http::string_body> request{http::verb::post, route(endpoint, "/api/inspector/response"), 11};
  request.set(http::field::host, host_field(endpoint));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = body.dump();
  request.prepare_payload();
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && response.result_int() / 100 != 2)
    agent_log(core, "Inspector agent reply was refused: " + std::to_string(response.result_int()) + " " + response.body());
}

}  // namespace

asio::awaitable<void> run_poll_agent(const AgentCore& core, AgentLife& life) {
  const auto& endpoint = core.settings().endpoint;
  auto executor = co_await asio::this_coro::executor;
  const std::string target = route(endpoint, "/api/inspector/poll?processIdentifier=" + std::to_string(core.app().pid));
  std::optional<beast::tcp_stream> stream;
  AgentLife::Hook hook(life, [&stream] {
    if (stream) stream->close();
  });
  Backoff backoff;
  bool announced = false;
  beast::flat_buffer buffer;
  while (!life.stopping()) {
    if (!stream) {
      stream.emplace(executor);
      buffer.clear();
      const bool connected = co_await connect(*stream, endpoint);
      if (!connected) {
        stream.reset();
        const bool waited = co_await pause(life, backoff.next());
        if (!waited) break;
        continue;
      }
    }
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host_field(endpoint));
    request.keep_alive(true);
    beast::error_code ec;
    // A poll is held up to 25 s by the service.
    stream->expires_after(std::chrono::seconds(40));
    co_await http::async_write(*stream, request, asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    if (!ec) co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream.reset();
      if (life.stopping()) break;
      const bool waited = co_await pause(life, backoff.next());
      if (!waited) break;
      continue;
    }
    const auto& response = parser.get();
    if (!response.keep_alive()) stream.reset();
    const unsigned status = response.result_int();
    if (status == 204) {
      backoff.reset();
      continue;
    }
    if (status != 200) {
      agent_log(core, "Inspector agent poll was refused: " + std::to_string(status) + " " + response.body());
      const bool waited = co_await pause(life, backoff.next());
      if (!waited) break;
      continue;
    }
    backoff.reset();
    if (!announced) {
      announced = true;
      agent_log(core, "Inspector agent polling " + host_field(endpoint));
    }
    auto answer = core.answer(Json::parse(response.body(), nullptr, false));
    if (answer.reply)
      asio::co_spawn(executor, post_reply(core, life, std::move(*answer.reply), answer.delay), asio::detached);
  }
}

}  // namespace kelmora::platform::simapp
