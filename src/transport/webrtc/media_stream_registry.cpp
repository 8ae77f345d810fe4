/*
 * Keeps, per device, the list of running streams as stop signals in order of registration, oldest
 * first. Registering a stream takes the entries it replaces out of the list under the table lock
 * and sends their signals after the lock is released. A stopped stream is therefore already gone
 * from the table while its thread is still ending. Anonymous offers are counted in a second list
 * under the same lock, so has_anonymous sees both at one moment.
 */
#include "transport/webrtc/media_stream_registry.hpp"

#include <algorithm>
#include <utility>

#include "text/ascii.hpp"

namespace kelmora::transport::webrtc {
namespace {

// The entry of `device` in a list of per-device entries, or its end.
template <class Entries>
auto find_device(Entries& entries, std::string_view device) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == device; });
}

}  // namespace

void StopSignal::send() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    // The callback is copied out and called without the lock, so it may call received() on this
    // signal without a deadlock.
    wake = wake_;
  }
  if (wake) wake();
}

bool StopSignal::received() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void StopSignal::listen(std::function<void()> wake) {
  bool sent;
  {
    std::lock_guard lock(mutex_);
    // Storing the callback and reading the flag under one lock leaves no gap: an earlier send is
    // seen here and wakes below, a later one finds the callback.
    wake_ = wake;
    sent = sent_;
  }
  if (sent && wake) wake();
}

WebRtcMediaStreamRegistration WebRtcMediaStreams::register_stream(std::string_view device,
                                                                  std::optional<std::string_view> client_id,
                                                                  bool replace_anonymous) {
  std::optional<std::string> trimmed;
  if (client_id) {
    auto t = text::trim(*client_id);
    // An id of blanks alone leaves `trimmed` empty, so that stream is registered as anonymous.
    if (!t.empty()) trimmed = std::string(t);
  }
  auto signal = std::make_shared<StopSignal>();
  std::vector<std::shared_ptr<StopSignal>> stopped;
  {
    std::lock_guard lock(mutex_);
    auto it = find_device(devices_, device);
    if (it == devices_.end()) it = devices_.insert(devices_.end(), {std::string(device), {}});
    auto& tokens = it->second;
    // A newcomer without an id replaces nobody by identity; it can push out older streams only
    // through the limit below.
    if (trimmed) {
      std::erase_if(tokens, [&](const Token& token) {
        bool replaced = token.client_id ? *token.client_id == *trimmed : replace_anonymous;
        if (replaced) stopped.push_back(token.stop);
        return replaced;
      });
    }
    // With 16 entries and no match above, the front one goes, 15 remain and the new one makes 16
    // again. New entries go to the back, so the front is the oldest.
    while (tokens.size() >= kMaxStreamsPerDevice) {
      stopped.push_back(tokens.front().stop);
      tokens.erase(tokens.begin());
    }
    tokens.push_back(Token{trimmed, signal});
  }
  // Sending never blocks; it only wakes the stream, outside the table lock.
  for (auto& stop : stopped) stop->send();
  return WebRtcMediaStreamRegistration{signal};
}

void WebRtcMediaStreams::clear(std::string_view device, const std::shared_ptr<StopSignal>& stop) {
  std::lock_guard lock(mutex_);
  auto it = find_device(devices_, device);
  if (it == devices_.end()) return;
  // Matching on the signal and not on the client id means that a replaced stream, clearing itself
  // late, cannot remove its successor. If it is already gone, nothing is erased.
  std::erase_if(it->second, [&](const Token& token) { return token.stop == stop; });
  if (it->second.empty()) devices_.erase(it);
}

std::size_t WebRtcMediaStreams::count(std::string_view device) const {
  std::lock_guard lock(mutex_);
  auto it = find_device(devices_, device);
  return it == devices_.end() ? 0 : it->second.size();
}

bool WebRtcMediaStreams::has_client(std::string_view device, std::string_view client_id) const {
  std::lock_guard lock(mutex_);
  auto it = find_device(devices_, device);
  if (it == devices_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Token& token) { return token.client_id && *token.client_id == client_id; });
}

bool WebRtcMediaStreams::has_anonymous(std::string_view device) const {
  std::lock_guard lock(mutex_);
  if (find_device(anonymous_offers_, device) != anonymous_offers_.end()) return true;
  auto it = find_device(devices_, device);
  return it != devices_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](const Token& token) { return !token.client_id; });
}

void WebRtcMediaStreams::hold_anonymous_offer(std::string_view device) {
  std::lock_guard lock(mutex_);
  auto it = find_device(anonymous_offers_, device);
  if (it == anonymous_offers_.end()) it = anonymous_offers_.insert(anonymous_offers_.end(), {std::string(device), 0});
  // Offers are counted because several may overlap: with two held, the first release leaves 1 and
  // the device still counts as watched.
  ++it->second;
}

void WebRtcMediaStreams::release_anonymous_offer(std::string_view device) {
  std::lock_guard lock(mutex_);
  auto it = find_device(anonymous_offers_, device);
  // The entry goes away at zero, since has_anonymous takes the mere presence of an entry as an
  // offer under way.
  if (it != anonymous_offers_.end() && --it->second == 0) anonymous_offers_.erase(it);
}

AnonymousOfferHold::AnonymousOfferHold(WebRtcMediaStreams& streams, std::string device)
    : streams_(streams), device_(std::move(device)) {
  streams_.hold_anonymous_offer(device_);
}

AnonymousOfferHold::~AnonymousOfferHold() { streams_.release_anonymous_offer(device_); }

WebRtcMediaStreams& webrtc_media_streams() {
  static WebRtcMediaStreams streams;
  return streams;
}

WebRtcMediaStreamRegistration register_webrtc_media_stream(std::string_view device, std::optional<std::string_view> client_id,
                                                           bool replace_anonymous) {
  return webrtc_media_streams().register_stream(device, client_id, replace_anonymous);
}

void clear_webrtc_media_stream(std::string_view device, const std::shared_ptr<StopSignal>& stop) {
  webrtc_media_streams().clear(device, stop);
}

}  // namespace kelmora::transport::webrtc
