/*
 * Serves one DevTools WebSocket as a strict cycle: read a message, parse it as JSON, hand it to
 * the CDP method handler, send the resulting events and then the response, and read again. The
 * next read starts only after the response was written, so requests are answered one at a time and
 * in order, and the per-connection state carries over from one to the next. Unreadable input or a
 * failed send ends the cycle, while a method that fails is answered with an error and the cycle
 * goes on. The outer entry point turns the end into a debug line, aborts the socket and notifies
 * its caller.
 */
#include "devtools/io/socket_loop.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devtools/cdp_methods.hpp"
#include "devtools/json_members.hpp"
#include "json/parser.hpp"
#include "json/text.hpp"
#include "logging/logging.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

using Json = nlohmann::json;
using Message = http::WebSocket::Message;
using LoopEnd = error::Result<void, std::string>;

constexpr std::string_view kLogTarget = "kelmora::devtools";

// Invalid UTF-8 inside a value is replaced rather than failing the dump, so the text frame can
// still be sent.
std::string compact(const Json& value) { return kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace); }

//! Where and how `bytes` stop being UTF-8, in the wording of the standard decoders.
std::string utf8_error(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto unit = text::decode_utf8(bytes, at);
    if (unit.valid) {
      at += unit.length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // 0xC2 to 0xF4 are the bytes that can begin a multi-byte sequence. If such a sequence runs
    // into the end of the data it was cut short: the bytes 61 C3 give "incomplete utf-8 byte
    // sequence from index 1". 61 FF is reported as invalid, since FF can't begin one.
    if (lead >= 0xC2 && lead <= 0xF4 && at + unit.length == bytes.size())
      return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", unit.length, at);
  }
  return "valid utf-8";
}

// Has to be owned by a shared_ptr, as each pending callback holds `shared_from_this()`. Those
// callbacks are what keeps the loop alive between steps; when the last one is gone, the object
// goes too.
class SocketLoop : public std::enable_shared_from_this<SocketLoop> {
 public:
  SocketLoop(std::shared_ptr<http::WebSocket> socket, ChromeDevToolsTargetRuntime runtime,
             std::shared_ptr<const InspectorQuery> link, std::function<void(LoopEnd)> done)
      : socket_(std::move(socket)), runtime_(std::move(runtime)), link_(std::move(link)), done_(std::move(done)) {}

  void read() {
    socket_->read_message([self = shared_from_this()](error::Result<std::optional<Message>, std::string> read) {
      self->received(std::move(read));
    });
  }

 private:
  void received(error::Result<std::optional<Message>, std::string> read) {
    if (!read.ok()) return finish(fmt::format("WebSocket client error: {}", read.error()));
    // No message means that the stream has ended, which finishes the loop without an error text.
    if (!read->has_value()) return finish({});
    Message message = std::move(**read);
    switch (message.kind) {
      case Message::Kind::Ping:
      case Message::Kind::Pong:
        // Control frames carry no request, so nothing is answered here and the next message is
        // read.
        return this->read();
      case Message::Kind::Binary:
        // Binary frames are taken as JSON text as well, once their bytes prove to be valid UTF-8.
        if (!text::is_valid_utf8(message.data))
          return finish(fmt::format("Invalid UTF-8 DevTools frame: {}", utf8_error(message.data)));
        break;
      case Message::Kind::Text:
        break;
    }
    auto parsed = kelmora::json::parse(message.data);
    // Without parsed JSON there is no id to answer to, so the loop ends instead of sending an
    // error.
    if (!parsed.ok()) return finish(fmt::format("Malformed DevTools JSON: {}", parsed.error().to_string()));
    const Json request = parsed->to_nlohmann();
    const Json* id = json_member(request, "id");
    const Json* method = json_member(request, "method");
    const Json* params = json_member(request, "params");
    // A missing or non-string method is passed on as an empty name and missing params as null,
    // which leaves the verdict to the handler. The id is copied into the callback because
    // `request` is gone by the time a later answer arrives.
    handle_cdp_method(
        state_, runtime_, link_, method && method->is_string() ? method->get<std::string>() : std::string(),
        params ? *params : Json(nullptr),
        [self = shared_from_this(), id = id ? *id : Json(nullptr)](error::Result<CdpAnswer, std::string> answer) {
          self->answered(id, std::move(answer));
        });
  }

  // The events go out before the answer: a front end reads what they carry (the children of
  // DOM.setChildNodes, say) when the answer arrives. With the answer first, the DevTools front
  // end's Elements panel expands no view (tests/e2e/browser/devtools_elements_test.py).
  void answered(const Json& id, error::Result<CdpAnswer, std::string> answer) {
    if (!answer.ok()) {
      // The id is echoed as it came, null if there was none, so the front end can match the
      // failure to its request.
      Json failure = {{"error", {{"code", -32000}, {"message", answer.error()}}}, {"id", id}};
      return send(compact(failure), "response", [self = shared_from_this()] { self->read(); });
    }
    CdpAnswer outcome = std::move(answer).value();
    Json response = {{"id", id}, {"result", std::move(outcome.result)}};
    send_events(std::make_shared<std::vector<Json>>(std::move(outcome.events)), 0, compact(response));
  }

  // Sends the event at `next` and continues from its write callback, so messages never overlap.
  // With two events the calls run with 0, 1 and 2, and the last one sends the response and resumes
  // reading.
  void send_events(std::shared_ptr<std::vector<Json>> events, std::size_t next, std::string response) {
    if (next == events->size())
      return send(std::move(response), "response", [self = shared_from_this()] { self->read(); });
    send(compact((*events)[next]), "event",
         [self = shared_from_this(), events, next, response = std::move(response)]() mutable {
           self->send_events(events, next + 1, std::move(response));
         });
  }

  //! Sends one text message (a "response" or an "event") and goes on with `then` once it was
  //! written; a failed send ends the loop.
  void send(std::string text, std::string_view what, std::function<void()> then) {
    // `what` is captured as a view and used after the send, so callers have to pass text that
    // outlives it, such as the literals used here.
    socket_->send_message(
        Message{Message::Kind::Text, std::move(text)},
        [self = shared_from_this(), what, then = std::move(then)](error::Result<void, std::string> sent) {
          if (!sent.ok()) return self->finish(fmt::format("Unable to send DevTools {}: {}", what, sent.error()));
          then();
        });
  }

  void finish(LoopEnd end) {
    // Emptying `done_` first makes sure that it runs at most once, even if `finish` is called
    // again, and releases what it captured.
    auto done = std::exchange(done_, {});
    if (done) done(std::move(end));
  }

  std::shared_ptr<http::WebSocket> socket_;
  const ChromeDevToolsTargetRuntime runtime_;
  const std::shared_ptr<const InspectorQuery> link_;
  std::function<void(LoopEnd)> done_;
  // Lives as long as the connection and is passed to each handler call, so one request can affect
  // later ones.
  CdpState state_;
};

}  // namespace

void handle_socket_inner(std::shared_ptr<http::WebSocket> socket, ChromeDevToolsTargetRuntime runtime,
                         std::shared_ptr<const InspectorQuery> link, std::function<void(LoopEnd)> done) {
  // Nothing here keeps the new loop; the callback of its first read does.
  std::make_shared<SocketLoop>(std::move(socket), std::move(runtime), std::move(link), std::move(done))->read();
}

void handle_socket(std::shared_ptr<http::WebSocket> socket, ChromeDevToolsTargetRuntime runtime,
                   std::shared_ptr<const InspectorQuery> link, std::function<void()> ended) {
  // A second handle is taken before `socket` is moved into the loop, because the end callback
  // still needs it to abort the connection.
  auto held = socket;
  handle_socket_inner(std::move(socket), std::move(runtime), std::move(link),
                      [held = std::move(held), ended = std::move(ended)](LoopEnd end) {
                        if (!end.ok()) logging::debug(kLogTarget, "Chrome DevTools socket closed: {}", end.error());
                        // No close frame: the browser sees the connection end.
                        held->abort();
                        if (ended) ended();
                      });
}

}  // namespace kelmora::devtools
