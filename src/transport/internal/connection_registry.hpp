#pragma once
// The HTTP server's open connections and their budgets (connection_registry.cpp): admission,
// eviction of idle connections, the token-free budget and the share of WebSockets.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "transport/http_server.hpp"

namespace kelmora::transport::internal {

class ConnectionRegistry;

// One counted connection. `stream` is used on the connection's thread only; `idle`, `evicted`,
// `token_free` and `idle_at` under the registry's lock. The count is given back when the last
// owner (the session, the WebSocket it became, a pending close) lets go.
struct ConnectionSlot : std::enable_shared_from_this<ConnectionSlot> {
  ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, std::string peer, boost::asio::any_io_executor executor)
      : registry(std::move(registry)), peer(std::move(peer)), executor(std::move(executor)) {}
  ~ConnectionSlot();

  const std::shared_ptr<ConnectionRegistry> registry;
  const std::string peer;
  const boost::asio::any_io_executor executor;
  boost::beast::tcp_stream* stream = nullptr;
  bool idle = false;
  bool evicted = false;
  bool token_free = false;  // counted against the budget of connections without the token
  bool socket = false;      // a WebSocket, counted against the share of sockets
  bool body = false;        // waits for the rest of a body, counted against the share of bodies
  bool counted = true;      // false: the server's own connection, outside every limit
  int private_handle = -1;  // the descriptor of such a connection, open as long as the slot
  std::list<ConnectionSlot*>::iterator idle_at;
};

// The open connections of one server, shared by the acceptor and the workers. A connection is
// idle while it waits for a request head (partial heads included) or lingers after its last
// answer; only idle ones are evicted, oldest first, and they are closed on their own context.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  explicit ConnectionRegistry(ConnectionLimits limits) : limits_(limits) {}

  struct Admission {
    std::shared_ptr<ConnectionSlot> slot;  //!< none: refused, or `wait`
    bool wait = false;                     //!< too many evicted connections are still closing
  };

  //! Called (under the registry's lock, so it must only post) once a close makes room after an
  //! admission was told to wait. Set before the first admission.
  void on_room(std::function<void()> listener);

  //! A slot for a new connection from `peer` served on `executor`, after evicting an idle one
  //! when a cap is reached; none when the connection is refused (nothing idle to replace), or
  //! `wait` when evicting would leave more than `kMaxClosing` connections closing at once.
  Admission admit(const std::string& peer, boost::asio::any_io_executor executor);

  //! A slot outside every limit and never evicted, for the server's own connections; none once
  //! `shut_private` has run.
  std::shared_ptr<ConnectionSlot> admit_private(boost::asio::any_io_executor executor, int handle);

  //! Once the workers have ended: shuts the private connections down, so that their other ends
  //! read the end at once instead of waiting for an answer that will never come; later ones are
  //! refused.
  void shut_private();

  //! The connection waits for a request head, or only lingers: it leaves the token-free
  //! budget and may be evicted. False when it was evicted (perhaps before its session
  //! started, when the close found no stream yet).
  bool waiting(ConnectionSlot& slot);

  //! The connection serves a request without the access token: counted in that budget until
  //! it waits again or closes. False, with nothing counted, when its peer's share or the
  //! whole budget is taken, or for a peer other than loopback, what is left of it beside the
  //! loopback share.
  bool hold_token_free(ConnectionSlot& slot);

  //! The connection becomes a WebSocket: counted in the share of sockets until it closes.
  //! False, with nothing counted, when that share is taken.
  bool hold_socket(ConnectionSlot& slot);

  //! The connection waits for the rest of a request body: counted in the share of bodies until
  //! `end_body` (or it waits again, or closes). False, with nothing counted, when that share is
  //! taken.
  bool hold_body(ConnectionSlot& slot);
  void end_body(ConnectionSlot& slot);

  //! The connection has a request to serve; false when it was evicted meanwhile.
  bool serving(ConnectionSlot& slot);

  void release(ConnectionSlot& slot);

  std::size_t open() const;
  std::size_t idle() const;
  std::size_t token_free() const;
  std::size_t sockets() const;
  std::size_t bodies() const;

  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Warning {
    std::size_t open, evicted, refused, token_free, token_free_refused, sockets, sockets_refused, bodies,
        bodies_refused;
  };

  static void report(const Warning& warning);
  void leave_token_free_locked(ConnectionSlot& slot);
  void leave_body_locked(ConnectionSlot& slot);
  void forget_locked(const std::string& peer);

  enum class Room { free, none, closing_full };

  // The oldest idle connection that `eligible` accepts leaves the count and is to be closed.
  template <class Eligible>
  Room evict_oldest_locked(Eligible eligible, std::vector<std::shared_ptr<ConnectionSlot>>& evicted);

  std::optional<Warning> warning_locked();

  mutable std::mutex mutex_;
  const ConnectionLimits limits_;
  std::size_t live_ = 0;     // counted and not evicted
  std::size_t closing_ = 0;  // evicted, descriptor not closed yet
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t remote_live_ = 0;  // those of `live_` from peers other than loopback
  std::size_t sockets_ = 0;      // WebSockets among them
  std::size_t bodies_ = 0;       // those waiting for the rest of a body
  std::size_t token_free_ = 0;  // connections counted against the token-free budget
  std::unordered_map<std::string, std::size_t> token_free_per_peer_;  // loopback under ""
  std::list<ConnectionSlot*> idle_;  // oldest first
  std::list<ConnectionSlot*> private_;  // the server's own connections, by `idle_at`
  bool private_shut_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::size_t evicted_since_ = 0, refused_since_ = 0, token_free_refused_since_ = 0, sockets_refused_since_ = 0,
              bodies_refused_since_ = 0;
  bool room_wanted_ = false;  // an admission waits for `closing_` to drop
  std::function<void()> on_room_;
};

}  // namespace kelmora::transport::internal
