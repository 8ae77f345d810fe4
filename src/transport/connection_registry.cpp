/*
 * Counts connections against the configured limits and makes room by closing the one that has been
 * idle longest. A slot starts on the idle list, leaves it in serving(), returns in waiting() and
 * gives back what it holds in release(), which its destructor calls. An evicted slot stops
 * counting as live at once but counts as closing until it is destroyed. The state is guarded by
 * mutex_; warnings are logged and closes posted after the lock is dropped. Private connections are
 * outside the limits and have a list of their own.
 */
#include "transport/internal/connection_registry.hpp"

#include <string_view>

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "logging/logging.hpp"

namespace kelmora::transport::internal {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "kelmora::http";
// Evicted connections not closed yet still hold descriptors: past this many, accepting waits
// until their workers have closed some (newcomers wait in the listen backlog meanwhile).
constexpr std::size_t kMaxClosing = 64;
constexpr auto kLimitWarningInterval = std::chrono::seconds(10);

}  // namespace

// Tied to destruction, so the counts are given back however the session ends.
ConnectionSlot::~ConnectionSlot() { registry->release(*this); }

void ConnectionRegistry::on_room(std::function<void()> listener) {
  // release() calls the listener under this same lock, so once this returns, the previous listener
  // is neither running nor called again.
  std::lock_guard lock(mutex_);
  on_room_ = std::move(listener);
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& peer, asio::any_io_executor executor) {
  // Declared outside the locked block: dropping the last reference to a slot runs release(), which
  // takes mutex_ itself.
  std::vector<std::shared_ptr<ConnectionSlot>> evicted;
  Admission admission;
  std::optional<Warning> warning;
  {
    std::lock_guard lock(mutex_);
    auto room = Room::free;
    // An empty peer is the local one and counts toward the total alone. The checks run from narrow
    // to wide, and an eviction lowers the wider counts too: with a peer at its limit of 4 and 100
    // of 100 live, closing one of that peer's leaves 99, so the last check evicts nobody else.
    if (!peer.empty()) {
      auto it = per_peer_.find(peer);
      if (it != per_peer_.end() && it->second >= limits_.per_peer)
        room = evict_oldest_locked([&](const ConnectionSlot& s) { return s.peer == peer; }, evicted);
      if (room == Room::free && remote_live_ >= limits_.remote_total)
        room = evict_oldest_locked([](const ConnectionSlot& s) { return !s.peer.empty(); }, evicted);
    }
    if (room == Room::free && live_ >= limits_.total)
      room = evict_oldest_locked([](const ConnectionSlot&) { return true; }, evicted);
    // Not a refusal: the caller keeps the connection and asks again after release() has called the
    // listener.
    if (room == Room::closing_full) {
      admission.wait = room_wanted_ = true;
    } else if (room == Room::free) {
      auto& slot = admission.slot;
      // A new connection waits for its first head: idle from the start, in accept order.
      slot = std::make_shared<ConnectionSlot>(shared_from_this(), peer, std::move(executor));
      slot->idle_at = idle_.insert(idle_.end(), slot.get());
      slot->idle = true;
      ++live_;
      if (!peer.empty()) {
        ++per_peer_[peer];
        ++remote_live_;
      }
    } else {
      // No eligible connection was idle; those being served are not closed for a newcomer. The
      // caller gets neither a slot nor a request to wait.
      ++refused_since_;
    }
    warning = warning_locked();
  }
  // The stream is used on its own executor, so the close is posted there. The captured pointer
  // keeps the slot, and with it the closing count, until that has run.
  for (auto& victim : evicted)
    asio::post(victim->executor, [victim] {
      if (victim->stream) victim->stream->close();
    });
  if (warning) report(*warning);
  return admission;
}

std::shared_ptr<ConnectionSlot> ConnectionRegistry::admit_private(asio::any_io_executor executor, int handle) {
  auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), std::string(), std::move(executor));
  slot->counted = false;
  slot->private_handle = handle;
  std::lock_guard lock(mutex_);
  if (private_shut_) {
    // The end iterator tells release() that this slot was never listed. The lock, declared after
    // the slot, is dropped before the slot is destroyed.
    slot->idle_at = private_.end();
    return nullptr;
  }
  slot->idle_at = private_.insert(private_.end(), slot.get());
  return slot;
}

void ConnectionRegistry::shut_private() {
  std::lock_guard lock(mutex_);
  private_shut_ = true;
  // Shut down rather than closed, because the descriptor still belongs to its session. The lock
  // keeps listed slots from being released during the loop, and private_shut_ turns away later
  // ones.
  for (auto* slot : private_) ::shutdown(slot->private_handle, SHUT_RDWR);
}

bool ConnectionRegistry::waiting(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  // The token-free and body places last for one request and end here; a WebSocket place stays
  // until release().
  leave_token_free_locked(slot);
  leave_body_locked(slot);
  if (slot.evicted) return false;
  if (!slot.counted) return true;
  // Added at the back, so the front is the longest idle. A slot that is already listed keeps its
  // position, as a newly admitted one does at its first wait.
  if (!slot.idle) slot.idle_at = idle_.insert(idle_.end(), &slot);
  slot.idle = true;
  return true;
}

bool ConnectionRegistry::hold_token_free(ConnectionSlot& slot) {
  std::optional<Warning> warning;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    // Asking again while holding a place costs nothing, and private connections are not limited.
    if (slot.token_free || !slot.counted) return true;
    // Looked up with find, so a refused peer leaves no zero entry in the map.
    auto it = token_free_per_peer_.find(slot.peer);
    std::size_t mine = it == token_free_per_peer_.end() ? 0 : it->second;
    bool room = token_free_ < limits_.token_free_total && mine < limits_.token_free_per_peer;
    // Remote peers must leave token_free_loopback places for local ones. With a total of 10 and 2
    // reserved, a remote request is accepted while other remote ones hold 7 (7 + 2 < 10) and
    // refused at 8, even if no local connection holds a place.
    if (room && !slot.peer.empty()) {
      auto loopback = token_free_per_peer_.find(std::string());
      const std::size_t others = token_free_ - (loopback == token_free_per_peer_.end() ? 0 : loopback->second);
      room = others + limits_.token_free_loopback < limits_.token_free_total;
    }
    if (room) {
      ++token_free_;
      ++token_free_per_peer_[slot.peer];
      slot.token_free = held = true;
    } else {
      ++token_free_refused_since_;
      warning = warning_locked();
    }
  }
  if (warning) report(*warning);
  return held;
}

bool ConnectionRegistry::hold_socket(ConnectionSlot& slot) {
  std::optional<Warning> warning;
  {
    std::lock_guard lock(mutex_);
    if (slot.socket || !slot.counted) return true;
    if (sockets_ < limits_.sockets_total) {
      ++sockets_;
      slot.socket = true;
      return true;
    }
    ++sockets_refused_since_;
    warning = warning_locked();
  }
  if (warning) report(*warning);
  return false;
}

bool ConnectionRegistry::hold_body(ConnectionSlot& slot) {
  std::optional<Warning> warning;
  {
    std::lock_guard lock(mutex_);
    // The place goes back in end_body(), waiting() or release(), whichever comes first; the flag
    // keeps it from being counted down twice.
    if (slot.body || !slot.counted) return true;
    if (bodies_ < limits_.bodies_total) {
      ++bodies_;
      slot.body = true;
      return true;
    }
    ++bodies_refused_since_;
    warning = warning_locked();
  }
  if (warning) report(*warning);
  return false;
}

void ConnectionRegistry::end_body(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  leave_body_locked(slot);
}

bool ConnectionRegistry::serving(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  // Eviction and the start of a request are decided under the same lock: either the slot leaves
  // the idle list here and cannot be picked, or it was picked already and must not be served.
  if (slot.evicted) return false;
  if (slot.idle) idle_.erase(slot.idle_at);
  slot.idle = false;
  return true;
}

void ConnectionRegistry::release(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  leave_token_free_locked(slot);
  leave_body_locked(slot);
  if (!slot.counted) {
    if (slot.idle_at != private_.end()) private_.erase(slot.idle_at);
    return;
  }
  if (slot.socket) --sockets_;
  if (slot.idle) idle_.erase(slot.idle_at);
  // Eviction already took this slot off the live and peer counts, so only the closing count is
  // left to lower.
  if (slot.evicted) --closing_;
  else forget_locked(slot.peer);
  // One wake-up for each time room was wanted: with 64 closing, the release that brings it to 63
  // clears the flag and calls the listener.
  if (room_wanted_ && closing_ < kMaxClosing) {
    room_wanted_ = false;
    if (on_room_) on_room_();
  }
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  // Evicted connections are included until their slots go, as they still hold descriptors.
  return live_ + closing_;
}

std::size_t ConnectionRegistry::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionRegistry::token_free() const {
  std::lock_guard lock(mutex_);
  return token_free_;
}

std::size_t ConnectionRegistry::sockets() const {
  std::lock_guard lock(mutex_);
  return sockets_;
}

std::size_t ConnectionRegistry::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void ConnectionRegistry::report(const Warning& warning) {
  if (warning.evicted || warning.refused)
    logging::warn(kLogTarget, "Connection limit reached ({} open): closed {} idle and refused {} connections",
                  warning.open, warning.evicted, warning.refused);
  if (warning.token_free_refused)
    logging::warn(kLogTarget, "Connections without the access token at their limit ({} open): refused {} requests",
                  warning.token_free, warning.token_free_refused);
  if (warning.sockets_refused)
    logging::warn(kLogTarget, "WebSockets at their limit ({} open): refused {} upgrades", warning.sockets,
                  warning.sockets_refused);
  if (warning.bodies_refused)
    logging::warn(kLogTarget, "Request bodies still arriving at their limit ({} open): refused {} requests",
                  warning.bodies, warning.bodies_refused);
}

void ConnectionRegistry::leave_body_locked(ConnectionSlot& slot) {
  if (!slot.body) return;
  slot.body = false;
  --bodies_;
}

void ConnectionRegistry::leave_token_free_locked(ConnectionSlot& slot) {
  if (!slot.token_free) return;
  slot.token_free = false;
  --token_free_;
  auto it = token_free_per_peer_.find(slot.peer);
  // Entries are erased at zero, so the map does not grow with every address ever seen.
  if (it != token_free_per_peer_.end() && --it->second == 0) token_free_per_peer_.erase(it);
}

void ConnectionRegistry::forget_locked(const std::string& peer) {
  --live_;
  if (peer.empty()) return;
  --remote_live_;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

template <class Eligible>
ConnectionRegistry::Room ConnectionRegistry::evict_oldest_locked(Eligible eligible, std::vector<std::shared_ptr<ConnectionSlot>>& evicted) {
  // Checked before the search, so the caller is told to wait even when no connection would be
  // eligible.
  if (closing_ >= kMaxClosing) return Room::closing_full;
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (!eligible(**it)) continue;
    auto victim = (*it)->weak_from_this().lock();
    if (!victim) continue;  // ending on its own right now
    idle_.erase(it);
    // The iterator is gone, so idle must be false or release() would erase it a second time.
    victim->idle = false;
    victim->evicted = true;
    forget_locked(victim->peer);
    ++closing_;
    ++evicted_since_;
    evicted.push_back(std::move(victim));
    return Room::free;
  }
  return Room::none;
}

std::optional<ConnectionRegistry::Warning> ConnectionRegistry::warning_locked() {
  if (evicted_since_ == 0 && refused_since_ == 0 && token_free_refused_since_ == 0 && sockets_refused_since_ == 0 &&
      bodies_refused_since_ == 0)
    return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // The counts are kept, not lost: after a warning at 0 s, three refusals at 4 s stay silent, and
  // the next call past 10 s reports them together with its own.
  if (last_warning_ && now - *last_warning_ < kLimitWarningInterval) return std::nullopt;
  last_warning_ = now;
  Warning warning{live_ + closing_, evicted_since_, refused_since_, token_free_, token_free_refused_since_,
                  sockets_, sockets_refused_since_, bodies_, bodies_refused_since_};
  evicted_since_ = refused_since_ = token_free_refused_since_ = sockets_refused_since_ = bodies_refused_since_ = 0;
  return warning;
}

}  // namespace kelmora::transport::internal
