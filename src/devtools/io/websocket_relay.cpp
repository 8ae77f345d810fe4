/*
 * Moves messages between two WebSockets with a small state machine driven by callbacks. `advance`
 * is its one step: under the mutex it either takes a delivered message or marks idle sides as
 * reading, and it calls the sockets only after unlocking. Finished reads and sends call `advance`
 * again, until `end` sets `ended_`, drops both sockets and reports the outcome. The proxy
 * functions put the upstream connection and the logging around this loop.
 */
#include "devtools/io/websocket_relay.hpp"

#include <array>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "transport/websocket_client.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kLogTarget = "kelmora::devtools";

using Message = http::WebSocket::Message;
using Received = error::Result<std::optional<Message>, std::string>;
using Outcome = error::Result<void, std::string>;

enum Side : std::size_t { kBrowser = 0, kUpstream = 1 };

// One relay between connected sockets. Each side has at most one read outstanding; a read
// is never given up. What a read delivered waits in `ready` until the loop takes it, which it
// does only while no send is outstanding. The sockets call back on their own threads, so the
// state is guarded; the sockets themselves are called outside the lock.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<http::WebSocket> browser, std::shared_ptr<http::WebSocket> upstream, RelayDone done)
      : random_(std::random_device{}()), done_(std::move(done)) {
    sides_[kBrowser].socket = std::move(browser);
    sides_[kUpstream].socket = std::move(upstream);
  }

  // Does one step and returns. It runs once at the start, then after each delivered read and each
  // successful send. While a send is outstanding it returns at once, and a message that arrived
  // meanwhile stays in `ready` until the send's callback comes back here.
  void advance() {
    std::optional<std::pair<Side, Received>> taken;
    std::array<bool, 2> start_read{false, false};
    {
      std::lock_guard lock(mutex_);
      if (ended_ || sending_) return;
      const bool browser_ready = sides_[kBrowser].ready.has_value();
      const bool upstream_ready = sides_[kUpstream].ready.has_value();
      if (browser_ready || upstream_ready) {
        // With both sides waiting, the low bit of the random number picks one, so a busy peer
        // cannot keep the other waiting forever. The message not picked stays in `ready` for a
        // later step.
        const Side from = browser_ready && upstream_ready ? Side(random_() & 1) : browser_ready ? kBrowser : kUpstream;
        taken.emplace(from, std::move(*sides_[from].ready));
        sides_[from].ready.reset();
        // Set under the same lock that took the message, so a second thread cannot take another
        // one before the send has begun. An error or an empty optional leads to `end` instead of a
        // send and leaves the flag false.
        sending_ = taken->second.ok() && taken->second->has_value();
      } else {
        for (std::size_t side = 0; side < 2; ++side) {
          // The side is marked before the lock is released, so two threads cannot both start a
          // read on it. After a browser message has been sent, for example, the browser is read
          // again while the upstream read still outstanding is left alone.
          start_read[side] = !sides_[side].reading;
          sides_[side].reading = true;
        }
      }
    }
    // `std::mutex` is not recursive: a socket that called back before returning would deadlock
    // here if the lock were still held.
    for (std::size_t side = 0; side < 2; ++side)
      if (start_read[side]) read(static_cast<Side>(side));
    if (taken) handle(taken->first, std::move(taken->second));
  }

 private:
  struct SideState {
    std::shared_ptr<http::WebSocket> socket;
    bool reading = false;
    std::optional<Received> ready;
  };

  void read(Side side) {
    // The callbacks' shared pointers are what keeps the relay alive, since
    // `relay_websocket_messages` keeps none after it returns.
    sides_[side].socket->read_message([self = shared_from_this(), side](Received received) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->ended_) return;
        self->sides_[side].reading = false;
        self->sides_[side].ready.emplace(std::move(received));
      }
      self->advance();
    });
  }

  void handle(Side from, Received received) {
    const bool from_browser = from == kBrowser;
    if (!received.ok())
      return end(from_browser ? fmt::format("Browser WebSocket error: {}", received.error())
                              : fmt::format("DevTools WebSocket error: {}", received.error()));
    auto message = from_browser ? to_upstream_message(std::move(*received)) : to_downstream_message(std::move(*received));
    // No message means that the side closed or its stream ended, which is reported as success.
    if (!message) return end({});
    const Side to = from_browser ? kUpstream : kBrowser;
    sides_[to].socket->send_message(std::move(*message), [self = shared_from_this(), from_browser](Outcome sent) {
      if (!sent.ok())
        return self->end(from_browser
                             ? fmt::format("Unable to forward browser message to DevTools: {}", sent.error())
                             : fmt::format("Unable to forward DevTools message to browser: {}", sent.error()));
      {
        std::lock_guard lock(self->mutex_);
        self->sending_ = false;
      }
      self->advance();
    });
  }

  // Several callbacks may get here, but only the first passes the `ended_` check, so the sockets
  // are dropped and `done_` runs once.
  void end(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      sides_[kBrowser].ready.reset();
      sides_[kUpstream].ready.reset();
    }
    // Reads still outstanding end with the connections and find the relay over.
    sides_[kBrowser].socket->abort();
    sides_[kUpstream].socket->abort();
    // Taking the callback out of the member frees what it captured once it has run, even if an
    // outstanding read still holds the relay.
    auto done = std::exchange(done_, {});
    if (done) done(std::move(outcome));
  }

  std::mutex mutex_;
  std::array<SideState, 2> sides_;
  bool sending_ = false;
  bool ended_ = false;
  std::minstd_rand random_;
  RelayDone done_;
};

}  // namespace

void relay_websocket_messages(std::shared_ptr<http::WebSocket> browser, std::shared_ptr<http::WebSocket> upstream,
                              RelayDone done) {
  std::make_shared<Relay>(std::move(browser), std::move(upstream), std::move(done))->advance();
}

void proxy_websocket_inner(std::shared_ptr<http::WebSocket> browser, std::string upstream_url, RelayDone done) {
  auto origin = upstream_websocket_origin(upstream_url);
  // Bound before the call because the lambda's capture empties `browser`, and the order in which
  // arguments are evaluated is not fixed. The socket itself lives on inside the callback.
  auto& neighbour = *browser;
  transport::connect_websocket_beside(
      neighbour, std::move(upstream_url), std::move(origin),
      [browser = std::move(browser), done = std::move(done)](
          error::Result<std::shared_ptr<http::WebSocket>, transport::WebSocketConnectFailure> connected) mutable {
        if (!connected.ok()) {
          const auto& failure = connected.error();
          browser->abort();
          return done(failure.kind == transport::WebSocketConnectFailure::Kind::InvalidUrl
                          ? fmt::format("Invalid DevTools upstream URL: {}", failure.message)
                          : fmt::format("Unable to connect to DevTools socket: {}", failure.message));
        }
        relay_websocket_messages(std::move(browser), std::move(*connected), std::move(done));
      });
}

void proxy_websocket(std::shared_ptr<http::WebSocket> browser, std::string upstream_url, std::function<void()> ended) {
  proxy_websocket_inner(std::move(browser), std::move(upstream_url), [ended = std::move(ended)](Outcome outcome) {
    if (!outcome.ok()) logging::debug(kLogTarget, "DevTools proxy socket closed: {}", outcome.error());
    if (ended) ended();
  });
}

std::optional<std::string> upstream_websocket_origin(std::string_view url) {
  std::string_view scheme;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    scheme = "http";
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    scheme = "https";
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return fmt::format("{}://{}", scheme, authority);
}

std::optional<http::WebSocket::Message> to_upstream_message(std::optional<http::WebSocket::Message> received) {
  return received;
}

std::optional<http::WebSocket::Message> to_downstream_message(std::optional<http::WebSocket::Message> received) {
  return received;
}

}  // namespace kelmora::devtools
