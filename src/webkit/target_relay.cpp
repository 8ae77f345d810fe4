/*
 * Joins a browser WebSocket to one page of a simulator's inspector daemon, with a blocking loop on
 * a thread per connection. The thread finds and connects to the daemon socket, identifies itself,
 * frees the page from a previous owner, waits for the setup acknowledgement and then passes
 * messages both ways until a side ends. WebSocket callbacks do not touch the daemon: they fill a
 * locked inbox and signal an eventfd that the thread polls beside the daemon's descriptor. The
 * relay set owns the threads, remembers targets found gone, and on stop signals its relays before
 * joining them.
 */
#include "webkit/target_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "http/websocket.hpp"
#include "logging/logging.hpp"
#include "text/utf8.hpp"
#include "webkit/targets.hpp"
#include "webkit/unix_stream.hpp"

namespace kelmora::webkit {

namespace {

using error::AppError;
using error::AppResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "kelmora::webkit";
constexpr std::string_view kApplicationKey = "WIRApplicationIdentifierKey";

//! Past this many bytes of browser messages waiting for the daemon, the relay ends.
constexpr std::size_t kBrowserInboxLimit = std::size_t{64} << 20;

// Selectors each phase passes over without a log line.
bool quietly_ignored(std::string_view selector) {
  return selector == "_rpc_reportCurrentState:" || selector == "_rpc_applicationUpdated:" ||
         selector == "_rpc_reportConnectedDriverList:" || selector == "_rpc_reportConnectedApplicationList:";
}

std::optional<std::string> application_of(const RpcMessage& message) {
  return string_value(message.argument.get(), kApplicationKey);
}

// The not-found kind matters: the relay set marks a target as gone for this kind and not for
// time-outs or other native errors.
AppError disconnected_before_start(std::string_view application_id) {
  return AppError::not_found(fmt::format("WebKit application {} disconnected before inspection could start.", application_id));
}

//! A page message addressed to `sender_id`, as the text the browser gets (not UTF-8: empty).
std::optional<std::string> page_message_for(const RpcMessage& message, std::string_view sender_id) {
  // A missing key reads as an empty optional, which differs from any sender, so such a message is
  // passed over. No result means "not ours", whereas an empty string is a message for this sender
  // that still counts as an acknowledgement during setup.
  if (string_value(message.argument.get(), "WIRDestinationKey") != sender_id) return std::nullopt;
  auto data = data_value(message.argument.get(), "WIRMessageDataKey");
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!text::is_valid_utf8(text)) text.clear();
  return text;
}

milliseconds time_left(Clock::time_point deadline) {
  // Rounding up keeps a remainder below a millisecond from becoming a zero time-out: 0.3 ms gives
  // 1, and 0 comes back only once the deadline is reached. A deadline already passed is clamped,
  // since a negative time-out would make poll wait without limit.
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

//! Waits `limit` on the wake-up alone; stopping is an error.
AppResult<void> pause_unless_stopped(RelayWakeup& wakeup, milliseconds limit) {
  // The deadline is fixed once, so a wake-up for another reason shortens one poll but not the
  // whole pause.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (wakeup.stopping()) return relay_stopped_error();
    const auto left = time_left(deadline);
    if (left.count() == 0) return {};
    pollfd wake{wakeup.fd(), POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) > 0) wakeup.drain();
  }
}

//! What the browser side of one relay has delivered: its messages, then its end; and how the
//! messages sent to it fare. Filled from the WebSocket's callbacks, taken by the relay thread.
class BrowserInbox {
 public:
  struct End {
    std::string error;  //!< empty: a close frame or the end of the stream
  };
  using Item = std::variant<http::WebSocket::Frame, End>;

  explicit BrowserInbox(std::shared_ptr<RelayWakeup> wakeup) : wakeup_(std::move(wakeup)) {}

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      // Once overflowed, later items are dropped without a signal; the call that set the flag
      // sends it.
      if (overflowed_) return;
      if (const auto* frame = std::get_if<http::WebSocket::Frame>(&item)) {
        // The waiting total never exceeds the limit, so the subtraction cannot wrap, whereas
        // adding first could. With 60 MiB waiting, a frame of exactly 4 MiB is still accepted and
        // one byte more overflows.
        if (frame->data.size() > kBrowserInboxLimit - waiting_bytes_) {
          // A daemon that stopped reading: what waits is dropped and the relay ends next.
          overflowed_ = true;
          items_.clear();
          waiting_bytes_ = 0;
        } else {
          // The size has to be read before the item is moved into the queue.
          waiting_bytes_ += frame->data.size();
          items_.push_back(std::move(item));
        }
      } else {
        // The end takes its place behind the frames already queued, so those still reach the
        // daemon first. It has no bytes to count against the limit.
        items_.push_back(std::move(item));
      }
    }
    // The lock is released first, so the woken thread does not run straight into it.
    wakeup_->notify();
  }
  std::optional<Item> take() {
    std::lock_guard lock(mutex_);
    // The flag is not cleared, so from here on the inbox keeps reporting this end and has_item
    // stays true.
    if (overflowed_) return End{"more browser messages wait than the inspector daemon has taken"};
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (const auto* frame = std::get_if<http::WebSocket::Frame>(&item)) waiting_bytes_ -= frame->data.size();
    return item;
  }
  bool has_item() const {
    std::lock_guard lock(mutex_);
    return overflowed_ || !items_.empty();
  }

  // Must be called before the send it accounts for. If the completion came first, the unsigned
  // count would wrap to a huge value and the relay would stop reading the daemon.
  void sending(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    in_flight_ += bytes;
  }
  void sent(std::size_t bytes, bool ok) {
    {
      std::lock_guard lock(mutex_);
      in_flight_ -= bytes;
      if (!ok) send_failed_ = true;
    }
    // The relay may be polling without the daemon's descriptor because the window is full; this
    // signal makes it look at the count again. It also brings a failed send to its notice.
    wakeup_->notify();
  }
  std::size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  bool send_failed() const {
    std::lock_guard lock(mutex_);
    return send_failed_;
  }

 private:
  const std::shared_ptr<RelayWakeup> wakeup_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t waiting_bytes_ = 0;
  bool overflowed_ = false;
  std::size_t in_flight_ = 0;
  bool send_failed_ = false;
};

AppError send_failed_error() { return AppError::native("WebSocket send failed: the connection is closed"); }

void send_to_browser(http::WebSocket& socket, const std::shared_ptr<BrowserInbox>& inbox, std::string text) {
  const std::size_t bytes = text.size();
  inbox->sending(bytes);
  // The callback shares ownership of the inbox, since a send can complete after the relay loop has
  // returned.
  socket.send_text(std::move(text), [inbox, bytes](bool ok) { inbox->sent(bytes, ok); });
}

//! The daemon socket where it was found, or the discovery's error.
AppResult<std::string> locate_socket(const RelayEnvironment& environment, const std::string& udid) {
  struct Slot {
    std::mutex mutex;
    std::optional<AppResult<std::optional<std::string>>> found;
  };
  // The slot is shared because the search may answer after a stop has made this function return;
  // the late result then lands in memory that still exists.
  auto slot = std::make_shared<Slot>();
  environment.locate(udid, [slot, wakeup = environment.wakeup](AppResult<std::optional<std::string>> found) {
    {
      std::lock_guard lock(slot->mutex);
      slot->found.emplace(std::move(found));
    }
    // The result is stored before the signal. The eventfd stays readable until drained, so an
    // answer arriving between the check below and the poll still ends the wait.
    wakeup->notify();
  });
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->found) {
        if (!slot->found->ok()) return std::move(*slot->found).error();
        // A search that succeeded without a path becomes an error here, as there is nothing to
        // connect to.
        if (!slot->found->value())
          return AppError::native(fmt::format("No WebKit Remote Inspector socket was found for simulator {}.", udid));
        return std::move(*slot->found->value());
      }
    }
    if (environment.wakeup->stopping()) return relay_stopped_error();
    pollfd wake{environment.wakeup->fd(), POLLIN, 0};
    if (::poll(&wake, 1, -1) > 0) environment.wakeup->drain();
  }
}

//! The relay loop: page messages to the browser, browser messages to the page, until one side
//! ends it.
AppResult<void> relay_messages(DaemonChannel& channel, http::WebSocket& socket,
                               const std::shared_ptr<BrowserInbox>& inbox, std::string_view connection_id,
                               std::string_view application_id, std::string_view sender_id, std::uint64_t page_id,
                               std::size_t send_window) {
  std::minstd_rand random(std::random_device{}());
  RelayWakeup& wakeup = channel.wakeup();
  for (;;) {
    if (wakeup.stopping()) return relay_stopped_error();
    if (inbox->send_failed()) return send_failed_error();
    // What both sides hold now; wait only when neither holds anything. The daemon is not read
    // while the browser is behind by a window's worth.
    const bool read_daemon = !channel.has_frame() && inbox->in_flight() < send_window;
    // A frame already decoded would not make the descriptor readable again, so waiting for one
    // could block forever. With work at hand the poll gets a zero time-out and merely picks up
    // news from the other side.
    const bool waiting = channel.has_frame() || inbox->has_item();
    // Poll skips a negative descriptor, which is how the daemon is left out. The window limits
    // reading, not relaying: with a window of 100 and 99 bytes in flight another read is allowed,
    // and all the frames it completes are sent even if they pass 100.
    std::array<pollfd, 2> fds{pollfd{wakeup.fd(), POLLIN, 0}, pollfd{read_daemon ? channel.fd() : -1, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), waiting ? 0 : -1) < 0 && errno != EINTR)
      return AppError::native(fmt::format("Unable to wait for WebKit packets: {}", std::strerror(errno)));
    // Draining comes before the state is examined, so a signal sent after this point leaves the
    // descriptor readable for the next round.
    if (fds[0].revents) wakeup.drain();
    if (wakeup.stopping()) return relay_stopped_error();
    if (fds[1].revents) KELMORA_TRY(channel.read_available());

    const bool daemon_ready = channel.has_frame();
    const bool browser_ready = inbox->has_item();
    if (!daemon_ready && !browser_ready) continue;
    // When both sides have something, a random bit picks one, so a steady stream from either side
    // cannot starve the other.
    if (daemon_ready && (!browser_ready || (random() & 1))) {
      auto message = channel.take_message();
      if (!message->ok()) return std::move(*message).error();
      const RpcMessage& packet = **message;
      if (packet.selector == "_rpc_applicationSentData:") {
        // Data for another sender is dropped silently.
        if (auto text = page_message_for(packet, sender_id)) send_to_browser(socket, inbox, std::move(*text));
      } else if (packet.selector == "_rpc_applicationDisconnected:" && application_of(packet) == application_id) {
        (void)send_forward_did_close(channel.writer(), connection_id, application_id, sender_id, page_id);
        // The application is gone, so this counts as a normal end: the browser gets a close, and a
        // failure to tell the daemon is ignored.
        socket.close(0, {});
        return {};
      } else {
        logging::debug(kLogTarget, "Ignoring WebKit inspector attach selector {}.", packet.selector);
      }
      continue;
    }
    auto item = inbox->take();
    if (auto* frame = std::get_if<http::WebSocket::Frame>(&*item)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame->data.data());
      KELMORA_TRY(send_forward_socket_data(channel.writer(), connection_id, application_id, sender_id,
                                           std::span<const std::uint8_t>(bytes, frame->data.size()), page_id));
      continue;
    }
    const auto& end = std::get<BrowserInbox::End>(*item);
    // An empty error is a regular close by the browser, reported to the daemon and returned as
    // success; any other text makes the relay fail.
    if (!end.error.empty()) return AppError::native(fmt::format("WebSocket client error: {}", end.error));
    (void)send_forward_did_close(channel.writer(), connection_id, application_id, sender_id, page_id);
    return {};
  }
}

}  // namespace

// --- wake-up -------------------------------------------------------------------------------

RelayWakeup::RelayWakeup()
    : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Several signals before a drain merge into one, as the eventfd just adds them up. If the counter
// were full the non-blocking write would fail, but the descriptor would then be readable anyway.
void RelayWakeup::notify() {
  const std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

// One read resets the whole count, and with nothing pending it returns at once. The count says
// nothing about the cause, so callers have to recheck all they wait for afterwards.
void RelayWakeup::drain() {
  std::uint64_t count = 0;
  (void)!::read(event_.get(), &count, sizeof count);
}

void RelayWakeup::stop() {
  // The flag is set before either descriptor is signalled, so a thread woken by them already sees
  // it.
  stopping_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(stop_event_.get(), &one, sizeof one);
  // Both descriptors are signalled because loops here poll the ordinary one, while connecting and
  // stream operations are given the stop one, which drain leaves untouched.
  notify();
}

AppError relay_stopped_error() { return AppError::native("The service is stopping."); }

// --- daemon channel ------------------------------------------------------------------------

DaemonChannel::DaemonChannel(std::unique_ptr<UnixStream> stream, std::shared_ptr<RelayWakeup> wakeup)
    : stream_(std::move(stream)), wakeup_(std::move(wakeup)) {
  // The stream gets the stop descriptor and not the ordinary one, which browser traffic signals
  // all the time.
  stream_->set_cancel_fd(wakeup_->stop_fd());
}

DaemonChannel::~DaemonChannel() = default;

PacketWriter& DaemonChannel::writer() { return *stream_; }

int DaemonChannel::fd() const { return stream_->fd(); }

bool DaemonChannel::has_frame() {
  // At most one result is decoded ahead and kept until take_message collects it, so repeated calls
  // lose nothing. A decoding error also counts as a frame and surfaces when taken.
  if (!pending_) pending_ = decoder_.next();
  return pending_.has_value();
}

std::optional<AppResult<RpcMessage>> DaemonChannel::take_message() {
  if (!has_frame()) return std::nullopt;
  auto frame = std::move(*pending_);
  pending_.reset();
  if (!frame.ok()) return AppResult<RpcMessage>(std::move(frame).error());
  return parse_rpc_message(*frame);
}

AppResult<void> DaemonChannel::read_available() {
  std::array<std::uint8_t, 64 * 1024> chunk;
  // Noted before the read because feeding the decoder changes the count. With 2 bytes buffered a
  // failure is worded as a header problem, with 4 as a body problem.
  const bool in_header = decoder_.buffered() < 4;
  auto got = stream_->read_some(chunk);
  if (!got.ok())
    return AppError::native(fmt::format("Unable to read WebKit packet {}: {}", in_header ? "header" : "body", got.error()));
  // Zero bytes is the end of the stream, which is an error here even between packets. The decoder
  // is asked first, since it knows whether a packet was cut short.
  if (*got == 0) {
    if (auto failure = decoder_.end_of_stream_error()) return std::move(*failure);
    return AppError::native("Unable to read WebKit packet header: early eof");
  }
  // One read may complete no frame or several, so callers go back to has_frame instead of
  // expecting one.
  decoder_.feed(std::span<const std::uint8_t>(chunk.data(), *got));
  return {};
}

// No result means the time ran out; a stop, a read failure or a bad packet comes back as an error
// inside the result.
std::optional<AppResult<RpcMessage>> DaemonChannel::next_within(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered frames come before the stop and time checks, so they are delivered even with a
    // limit of zero.
    if (has_frame()) return take_message();
    if (wakeup_->stopping()) return AppResult<RpcMessage>(relay_stopped_error());
    const auto left = time_left(deadline);
    if (left.count() == 0) return std::nullopt;
    if (auto frame = read_packet_within(*stream_, decoder_, left, wakeup_->fd())) {
      if (!frame->ok()) return AppResult<RpcMessage>(std::move(*frame).error());
      return parse_rpc_message(**frame);
    }
    wakeup_->drain();  // woken, or out of time: the loop tells which
  }
}

// --- phases --------------------------------------------------------------------------------

AppResult<void> prepare_webkit_target_for_attach(DaemonChannel& channel, std::string_view connection_id,
                                                 std::string_view application_id, std::uint64_t page_id,
                                                 const RelayLimits& limits) {
  PacketWriter& writer = channel.writer();
  KELMORA_TRY(send_forward_get_listing(writer, connection_id, application_id));
  // One deadline covers the whole exchange, so unrelated messages and repeated listings do not
  // extend it.
  const auto deadline = Clock::now() + limits.claim;
  std::set<std::string, std::less<>> released;
  for (;;) {
    auto message = channel.next_within(time_left(deadline));
    if (!message)
      return AppError::native(
          fmt::format("Timed out preparing WebKit target {}/{} for inspection.", application_id, page_id));
    if (!message->ok()) return std::move(*message).error();
    const RpcMessage& packet = **message;
    if (packet.selector == "_rpc_applicationSentListing:") {
      // A listing for another application says nothing about this page and must not make it look
      // missing.
      if (application_of(packet) != application_id) continue;
      const auto pages = parse_page_listing(packet.argument.get());
      const auto page = std::find_if(pages.begin(), pages.end(), [&](const WebKitPage& p) { return p.page_id == page_id; });
      if (page == pages.end())
        return AppError::not_found(fmt::format("WebKit target {}/{} is no longer available.", application_id, page_id));
      // The page is ready when nobody holds it or this connection already does.
      if (!page->connection_id || *page->connection_id == connection_id) return {};
      const std::string& owner = *page->connection_id;
      // Each owner is told to close once, but the listing is requested again as long as one is
      // shown. If A holds the page in two listings and none in the third, A gets one close, two
      // new requests follow, and the third listing ends the wait.
      if (released.insert(owner).second) {
        logging::debug(kLogTarget,
                       "Releasing stale WebKit inspector target owner app_id={} page_id={} existing_connection_id={}",
                       application_id, page_id, owner);
        KELMORA_TRY(send_forward_did_close(writer, owner, application_id, owner, page_id));
      }
      KELMORA_TRY(send_forward_get_listing(writer, connection_id, application_id));
    } else if (packet.selector == "_rpc_reportSetup:") {
      // After a setup report the earlier listing request is not relied on; the applications and
      // the listing are requested again.
      KELMORA_TRY(send_get_connected_applications(writer, connection_id));
      KELMORA_TRY(send_forward_get_listing(writer, connection_id, application_id));
    } else if (packet.selector == "_rpc_applicationDisconnected:") {
      if (application_of(packet) == application_id) return disconnected_before_start(application_id);
    } else if (!quietly_ignored(packet.selector)) {
      logging::debug(kLogTarget, "Ignoring WebKit inspector attach preflight selector {}.", packet.selector);
    }
  }
}

AppResult<std::vector<std::string>> wait_for_webkit_socket_setup(DaemonChannel& channel, std::string_view sender_id,
                                                                 std::string_view application_id,
                                                                 std::uint64_t page_id, const RelayLimits& limits) {
  const auto deadline = Clock::now() + limits.acknowledgement;
  for (;;) {
    auto message = channel.next_within(time_left(deadline));
    if (!message)
      return AppError::native(
          fmt::format("WebKit target {}/{} did not acknowledge inspector socket setup.", application_id, page_id));
    if (!message->ok()) return std::move(*message).error();
    const RpcMessage& packet = **message;
    if (packet.selector == "_rpc_applicationSentData:") {
      // The first message addressed to this sender is the acknowledgement. It is also page
      // content, so it is returned for the browser instead of being discarded; a successful result
      // always holds exactly this one element.
      if (auto text = page_message_for(packet, sender_id)) return std::vector<std::string>{std::move(*text)};
    } else if (packet.selector == "_rpc_applicationDisconnected:") {
      if (application_of(packet) == application_id) return disconnected_before_start(application_id);
    } else if (packet.selector != "_rpc_reportSetup:" && packet.selector != "_rpc_applicationSentListing:" &&
               !quietly_ignored(packet.selector)) {
      logging::debug(kLogTarget, "Ignoring WebKit inspector setup selector {}.", packet.selector);
    }
  }
}

AppResult<void> attach_websocket_inner(const std::shared_ptr<http::WebSocket>& socket, std::string_view udid,
                                       std::string_view target_id, const RelayEnvironment& environment) {
  // The id is decoded before any tool runs or socket opens, so a malformed one costs nothing more.
  auto decoded = decode_target_id(target_id);
  if (!decoded.ok()) return std::move(decoded).error();
  const auto [application_id, page_id] = std::move(*decoded);

  auto path = locate_socket(environment, std::string(udid));
  if (!path.ok()) return std::move(path).error();
  if (environment.wakeup->stopping()) return relay_stopped_error();
  auto stream = UnixStream::connect(*path, environment.limits.connect, environment.wakeup->stop_fd());
  if (!stream.ok()) return std::move(stream).error();
  DaemonChannel channel(std::move(*stream), environment.wakeup);

  const std::string connection_id = new_remote_inspector_id();
  // One generated id serves as both connection and sender, so page data addressed to it is what
  // page_message_for looks for.
  const std::string sender_id = connection_id;
  KELMORA_TRY(send_rpc(channel.writer(), report_identifier_request(connection_id)));
  KELMORA_TRY(pause_unless_stopped(*environment.wakeup, environment.limits.identify_pause));

  // The page has to be free of other owners before the socket setup below is requested for it.
  KELMORA_TRY(prepare_webkit_target_for_attach(channel, connection_id, application_id, page_id, environment.limits));
  KELMORA_TRY(send_forward_indicate_webview(channel.writer(), connection_id, application_id, page_id, true));
  KELMORA_TRY(send_forward_indicate_webview(channel.writer(), connection_id, application_id, page_id, false));
  KELMORA_TRY(send_rpc(channel.writer(), forward_socket_setup_request(connection_id, application_id, page_id, sender_id)));
  auto first = wait_for_webkit_socket_setup(channel, sender_id, application_id, page_id, environment.limits);
  if (!first.ok()) return std::move(first).error();

  auto inbox = std::make_shared<BrowserInbox>(environment.wakeup);
  // The acknowledgement goes out before reading starts and before the loop relays more, which
  // keeps page messages in order. Browser messages are not taken until the daemon has accepted the
  // setup.
  send_to_browser(*socket, inbox, std::move(first->front()));
  socket->start_reading([inbox](http::WebSocket::Frame frame) { inbox->push(std::move(frame)); },
                        [inbox](std::string error) { inbox->push(BrowserInbox::End{std::move(error)}); });
  return relay_messages(channel, *socket, inbox, connection_id, application_id, sender_id, page_id,
                        environment.limits.browser_send_window);
}

AppResult<void> attach_websocket(const std::shared_ptr<http::WebSocket>& socket, std::string_view udid,
                                 std::string_view target_id, const RelayEnvironment& environment,
                                 const std::function<void(const AppError&)>& before_drop) {
  auto ended = attach_websocket_inner(socket, udid, target_id, environment);
  if (ended.ok()) return ended;
  if (environment.wakeup->stopping())
    logging::debug(kLogTarget, "WebKit inspector socket for {}/{} stopped: {}", udid, target_id, ended.error().message());
  else
    logging::warn(kLogTarget, "WebKit inspector socket failed for {}/{}: {}", udid, target_id, ended.error().message());
  // The callback runs before the abort, so whatever it records is in place when the browser sees
  // the connection drop. A successful end skips both.
  if (before_drop) before_drop(ended.error());
  socket->abort();
  return ended;
}

// --- relay set -----------------------------------------------------------------------------

RelaySet::RelaySet(SocketFinder locate, RelayLimits limits) : locate_(std::move(locate)), limits_(limits) {}

RelaySet::~RelaySet() { stop(); }

void RelaySet::attach(std::shared_ptr<http::WebSocket> socket, std::string udid, std::string target_id) {
  // Threads of ended relays are collected on each new attach, so they do not pile up until the
  // stop. This takes the mutex itself and so must precede the lock below.
  join_finished();
  // The lock is held until the relay is entered in the map. A thread that ends at once waits in
  // finished for its entry; without that it would find none, and the entry would stay behind for
  // good.
  std::lock_guard lock(mutex_);
  if (stopped_) return socket->abort();
  const std::uint64_t id = next_id_++;
  auto wakeup = std::make_shared<RelayWakeup>();
  RelayEnvironment environment{locate_, limits_, wakeup};
  // The thread uses this object, which therefore has to outlive it; the destructor's stop joins
  // it.
  std::thread thread([this, id, socket = std::move(socket), udid = std::move(udid), target_id = std::move(target_id),
                      environment = std::move(environment)]() mutable {
    // A gone target is marked before its socket drops, so the browser's next try finds the mark.
    (void)attach_websocket(socket, udid, target_id, environment, [&](const AppError& failure) {
      if (failure.kind() == AppError::Kind::NotFound) note_gone(udid, target_id);
    });
    // The socket reference is released before the relay is reported as finished.
    socket.reset();
    finished(id);
  });
  relays_.emplace(id, Relay{std::move(thread), std::move(wakeup)});
}

bool RelaySet::known_gone(const std::string& udid, const std::string& target_id) {
  std::lock_guard lock(mutex_);
  const auto found = gone_.find({udid, target_id});
  if (found == gone_.end()) return false;
  if (Clock::now() - found->second < kGoneFor) return true;
  // Expired marks are removed when they are looked up.
  gone_.erase(found);
  return false;
}

void RelaySet::note_gone(const std::string& udid, const std::string& target_id) {
  std::lock_guard lock(mutex_);
  // When the table is full, a new target displaces the oldest mark. Renewing an existing one just
  // updates its time and displaces nothing.
  if (gone_.size() >= kGoneLimit && !gone_.contains({udid, target_id}))
    gone_.erase(std::min_element(gone_.begin(), gone_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  gone_[{udid, target_id}] = Clock::now();
}

void RelaySet::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return;  // the stop holds the thread and joins it
  // A thread cannot join itself, so it leaves its handle for a later attach or the stop to join.
  finished_.push_back(std::move(it->second.thread));
  relays_.erase(it);
}

void RelaySet::join_finished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    // The handles are swapped out under the lock and joined outside it, so other relays are not
    // held up meanwhile.
    ended.swap(finished_);
  }
  for (auto& thread : ended) thread.join();
}

void RelaySet::stop() {
  std::map<std::uint64_t, Relay> running;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that takes the relays, so a concurrent attach is either among those
    // stopped here or sees the flag and aborts its socket.
    stopped_ = true;
    running.swap(relays_);
  }
  // All relays are signalled before the first join, so they wind down side by side. The joins
  // happen without the lock because ending relays need it in finished and note_gone.
  for (auto& [id, relay] : running) relay.wakeup->stop();
  for (auto& [id, relay] : running) relay.thread.join();
  // Picks up relays that had handed over their thread before the swap. A second stop finds nothing
  // left to do.
  join_finished();
}

std::size_t RelaySet::running() const {
  std::lock_guard lock(mutex_);
  return relays_.size();
}

}  // namespace kelmora::webkit
