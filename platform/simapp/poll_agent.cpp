// The long-poll carrier: the agent asks GET /api/inspector/poll?processIdentifier=<pid> again and
// again on one kept-alive connection; each 200 answer is one request, whose reply it posts to
// POST /api/inspector/response on a kept-alive connection of its own ({"processIdentifier","id", and
// "result" or "error" as the behaviour gives them); 204 means nothing came. A refused poll or a
// lost connection is tried again after a pause, until the app stops.
#include <deque>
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
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// An answer with a larger body makes the read fail, which run_poll_agent handles like a lost
// connection.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

// Joins path to the endpoint's target without its query and trailing slashes: "/base/?x=1" and
// "/api" give "/base/api", and a bare "/" becomes empty, so no double slash appears.
std::string route(const Endpoint& endpoint, std::string_view path) {
  std::string base = endpoint.target;
  if (auto query = base.find('?'); query != std::string::npos) base.resize(query);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 80
// gives "[::1]:80".
std::string host_field(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

//! Connects `stream` to the service (a numeric host without the resolver); false when that fails.
asio::awaitable<bool> connect(beast::tcp_stream& stream, const Endpoint& endpoint) {
  beast::error_code ec;
  // The five seconds start here, so time spent in the resolver counts against the connect that
  // follows it.
  stream.expires_after(std::chrono::seconds(5));
  if (auto address = asio::ip::make_address(endpoint.host, ec); !ec) {
    co_await stream.async_connect(tcp::endpoint(address, endpoint.port), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto addresses = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  stream.socket().set_option(tcp::no_delay(true));
  co_return true;
}

//! Posts replies to POST /api/inspector/response one after the other on a kept-alive
//! connection of its own (the poll's is held by the service); a reply whose connection fails
//! is tried once more on a new one.
class Replier : public std::enable_shared_from_this<Replier> {
 public:
  Replier(const AgentCore& core, AgentLife& life) : core_(core), life_(life) {}

  // The reply must hold an "id", because operator[] on a const json may not be given a missing
  // key. An "error" wins over a "result"; with neither, just the two identifiers are sent.
  void post(const Json& reply) {
    Json body = {{"processIdentifier", core_.app().pid}, {"id", reply["id"]}};
    if (auto error = reply.find("error"); error != reply.end()) body["error"] = *error;
    else if (auto result = reply.find("result"); result != reply.end()) body["result"] = *result;
    queue_.push_back(kelmora::json::dump(body));
    // The front entry stays queued while it is being sent, so size one means that no drain is
    // running.
    if (queue_.size() == 1) asio::co_spawn(executor_, drain(shared_from_this()), asio::detached);
  }
  void close() {
    if (stream_) stream_->close();
  }
  // Must be called before the first post, which starts drain on this executor.
  void bind(asio::any_io_executor executor) { executor_ = std::move(executor); }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<Replier> self) {
    while (!self->queue_.empty() && !self->life_.stopping()) {
      bool sent = false;
      // A kept-alive connection may have been closed by the service while idle, which shows only
      // when it is used. The failed send drops the stream, so the second attempt connects anew;
      // after two failures the reply is given up and the next one gets its turn.
      for (int attempt = 0; attempt < 2 && !sent && !self->life_.stopping(); ++attempt) {
        const bool answered = co_await self->send(self->queue_.front());
        sent = answered;
      }
      self->queue_.pop_front();
    }
    // Stopping can end the loop with replies still queued. An empty queue is what tells post that
    // no drain is running.
    self->queue_.clear();
  }

  //! One reply on the kept-alive connection; false when the connection failed.
  asio::awaitable<bool> send(const std::string& body) {
    const auto& endpoint = core_.settings().endpoint;
    if (!stream_) {
      stream_.emplace(executor_);
      // Bytes left from the previous connection would otherwise be parsed as the start of the new
      // one's first response.
      buffer_.clear();
      const bool connected = co_await connect(*stream_, endpoint);
      if (!connected) {
        stream_.reset();
        co_return false;
      }
    }
    http::request<http::string_body> request{http::verb::post, route(endpoint, "/api/inspector/response"), 11};
    request.set(http::field::host, host_field(endpoint));
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = body;
    request.prepare_payload();
    beast::error_code ec;
    stream_->expires_after(std::chrono::seconds(10));
    co_await http::async_write(*stream_, request, asio::redirect_error(asio::use_awaitable, ec));
    http::response<http::string_body> response;
    if (!ec) co_await http::async_read(*stream_, buffer_, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream_.reset();
      co_return false;
    }
    // Only the stream is dropped; the response is a separate object, so its status and body can
    // still be read below.
    if (!response.keep_alive()) stream_.reset();
    // A refusal is logged but still returns true, so drain does not send the same reply again. The
    // integer division accepts 200 to 299.
    if (response.result_int() / 100 != 2)
      agent_log(core_, "Inspector agent reply was refused: " + std::to_string(response.result_int()) + " " +
                           response.body());
    co_return true;
  }

  // Held by reference while detached coroutines can keep the Replier alive after run_poll_agent
  // returns, so core and life must outlive those coroutines too.
  const AgentCore& core_;
  AgentLife& life_;
  asio::any_io_executor executor_;
  std::deque<std::string> queue_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

//! Posts `reply` after `delay`, unless the agent stops first.
asio::awaitable<void> delayed_post(std::shared_ptr<Replier> replier, AgentLife& life, Json reply,
                                   std::chrono::milliseconds delay) {
  const bool waited = co_await pause(life, delay);
  if (waited) replier->post(reply);
}

}  // namespace

asio::awaitable<void> run_poll_agent(const AgentCore& core, AgentLife& life) {
  const auto& endpoint = core.settings().endpoint;
  auto executor = co_await asio::this_coro::executor;
  const std::string target = route(endpoint, "/api/inspector/poll?processIdentifier=" + std::to_string(core.app().pid));
  std::optional<beast::tcp_stream> stream;
  auto replier = std::make_shared<Replier>(core, life);
  replier->bind(executor);
  // Captures both locals by reference, so it is declared after them and destroyed before them.
  // Closing the streams makes a pending read or write complete with an error, which lets the loops
  // notice the stop.
  AgentLife::Hook hook(life, [&stream, &replier] {
    if (stream) stream->close();
    replier->close();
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
    // A parser serves a single message, so each poll gets a fresh one; the buffer lives outside
    // the loop because it may hold bytes read past a response.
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
    // Refers into the parser, not the stream, and so stays valid after the reset on the next line.
    const auto& response = parser.get();
    if (!response.keep_alive()) stream.reset();
    const unsigned status = response.result_int();
    // An empty poll counts as success: the next one starts at once, without a pause.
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
    // Reached only after a 200, so 204 answers alone do not produce this log line.
    if (!announced) {
      announced = true;
      agent_log(core, "Inspector agent polling " + host_field(endpoint));
    }
    auto answer = core.answer(kelmora::json::parse_nlohmann(response.body(), false));
    if (!answer.reply) continue;
    // post only queues the reply, so the next poll goes out without waiting for its delivery.
    if (answer.delay.count() == 0) replier->post(*answer.reply);
    else asio::co_spawn(executor, delayed_post(replier, life, std::move(*answer.reply), answer.delay), asio::detached);
  }
}

}  // namespace kelmora::platform::simapp
