#pragma once
// The process-wide table of running media streams per device: how a newer offer of the same
// client replaces the older stream, and how a device is held to 16 streams.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::transport::webrtc {

//! A one-shot stop request to one stream; its identity names the stream in the registry.
class StopSignal {
 public:
  //! Sets the flag and wakes the listener; later calls do nothing.
  void send();
  bool received() const;
  //! Called (on the sender's thread) by every `send`, and at once when already sent.
  void listen(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool sent_ = false;
  std::function<void()> wake_;
};

struct WebRtcMediaStreamRegistration {
  std::shared_ptr<StopSignal> stop;
};

class WebRtcMediaStreams;

//! An offer without a client id under way for a device: while held, the device counts as
//! watched by a viewer without a client id (`WebRtcMediaStreams::has_anonymous`).
class AnonymousOfferHold {
 public:
  AnonymousOfferHold(WebRtcMediaStreams& streams, std::string device);
  ~AnonymousOfferHold();
  AnonymousOfferHold(const AnonymousOfferHold&) = delete;
  AnonymousOfferHold& operator=(const AnonymousOfferHold&) = delete;

 private:
  WebRtcMediaStreams& streams_;
  std::string device_;
};

class WebRtcMediaStreams {
 public:
  static constexpr std::size_t kMaxStreamsPerDevice = 16;

  //! Registers a new stream of `device`. A non-blank client id stops and removes that
  //! client's streams (and, with `replace_anonymous`, those registered without a client id);
  //! then the oldest streams are stopped until at most 15 remain before the new one.
  WebRtcMediaStreamRegistration register_stream(std::string_view device, std::optional<std::string_view> client_id,
                                                bool replace_anonymous);
  //! Removes the stream of that signal without stopping it.
  void clear(std::string_view device, const std::shared_ptr<StopSignal>& stop);
  //! Streams registered for `device`.
  std::size_t count(std::string_view device) const;
  //! Some stream of `device` is registered for the (trimmed) client id.
  bool has_client(std::string_view device, std::string_view client_id) const;
  //! Some stream of `device` is registered without a client id, or such an offer is held.
  bool has_anonymous(std::string_view device) const;

 private:
  friend class AnonymousOfferHold;
  void hold_anonymous_offer(std::string_view device);
  void release_anonymous_offer(std::string_view device);

  struct Token {
    std::optional<std::string> client_id;
    std::shared_ptr<StopSignal> stop;
  };
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<Token>>> devices_;
  //! Anonymous offers under way, per device.
  std::vector<std::pair<std::string, std::size_t>> anonymous_offers_;
};

//! The one table of the process (WEBRTC_MEDIA_STREAMS).
WebRtcMediaStreams& webrtc_media_streams();

WebRtcMediaStreamRegistration register_webrtc_media_stream(std::string_view device, std::optional<std::string_view> client_id,
                                                           bool replace_anonymous);
void clear_webrtc_media_stream(std::string_view device, const std::shared_ptr<StopSignal>& stop);

}  // namespace kelmora::transport::webrtc
