#pragma once
// HTTP requests and responses as plain values. The server (transport/) converts to and from
// the wire; routes, the auth layer and the static files see only these types.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ip_address.hpp"

namespace kelmora::http {

//! Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  //! First value of `name`, raw bytes.
  std::optional<std::string_view> get(std::string_view name) const;
  //! First value of `name` when every byte is a tab or 0x20..0x7E; otherwise absent.
  std::optional<std::string_view> get_text(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  //! Replaces every field of that name with one field (kept at the first one's place).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

//! Every byte a tab or 0x20..0x7E.
bool is_header_text(std::string_view value);

//! Takes a request body piece by piece as it arrives, in place of `Request::body`. Called on
//! the connection's thread; a quick blocking write (a local file) is fine.
class BodySink {
 public:
  virtual ~BodySink() = default;
  //! False stops reading the body: the handler still runs, and the connection closes after.
  virtual bool write(std::string_view piece) = 0;
  //! Drops what the body left behind (a file), for an answer that will not use it.
  virtual void discard() {}
};

//! Why a request body could not be buffered.
struct BodyError {
  bool too_large = false;  //!< over the route's limit
  std::string reason;      //!< the reader's text otherwise
};

struct Request {
  std::string method;                 //!< "GET", upper case as sent
  std::string target;                 //!< request target as sent
  std::string path;                   //!< target up to the first "?" ("/" when empty)
  std::optional<std::string> query;   //!< text after the first "?", undecoded
  Headers headers;
  std::string body;
  std::optional<BodyError> body_error;
  std::optional<net::SocketAddress> peer;
  std::map<std::string, std::string, std::less<>> params;  //!< path parameters by name
  //! The plan's sink, when the body went there (`body` then stays empty).
  std::shared_ptr<BodySink> body_sink;
  //! Stops once the client has gone: its connection ended while the answer was pending. Work
  //! that outlives its answer's use may watch it and end early.
  std::stop_token client_gone;

  std::optional<std::string_view> param(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
};

class WebSocket;

//! An answer already in wire form: the status line and header fields, each line ending in CRLF
//! (no empty line after them), and the body. The server adds the connection field it needs and
//! sends no body for HEAD. Shared between the answers that send the same bytes.
struct PreparedAnswer {
  std::string head;
  std::shared_ptr<const std::string> body;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  //! Set by `websocket_accept`: the connection goes to this handler once protocols switched.
  std::shared_ptr<std::function<void(std::shared_ptr<WebSocket>)>> upgrade;
  //! When set, the server sends it in place of `status`, `headers` and `body`.
  std::shared_ptr<const PreparedAnswer> prepared = nullptr;

  static Response empty(int status) { return Response{status, {}, {}, {}}; }
  static Response json(int status, std::string body);
  static Response text(int status, std::string body);
};

//! Completes one request; may be called from any thread, exactly once (later calls are ignored).
class Responder {
 public:
  using Sink = std::function<void(Response)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void operator()(Response response) const;

  //! A responder that passes the response through `map` before this one.
  Responder map(std::function<Response(Response)> map) const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic_flag done = ATOMIC_FLAG_INIT;
  };
  std::shared_ptr<State> state_;
};

//! A request handler: answers through the responder, inline or later from another thread.
using Handler = std::function<void(Request, Responder)>;

//! What the server does with one request once its head is read: read at most `body_limit`
//! bytes of body (0: the body is not read) into `Request::body` or into `body_sink` when there
//! is one, then run `handler`. A body must keep arriving (the server bounds the pause between
//! its pieces); `body_deadline`, when set, bounds the whole of it as well. A `token_free`
//! request (no token, to a handler that may hold the connection) is served only within the
//! token-free budget.
struct RoutePlan {
  std::size_t body_limit = 0;
  Handler handler;
  std::optional<std::chrono::seconds> body_deadline;
  std::shared_ptr<BodySink> body_sink;
  bool token_free = false;
};

//! Decides the plan for a request head (the request without its body).
using Dispatcher = std::function<RoutePlan(const Request& head)>;

std::string_view reason_phrase(int status);

}  // namespace kelmora::http
