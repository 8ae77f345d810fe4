/*
 * Ties a simulator's UDID to a private session and connects that session's listeners to plain C
 * callbacks. Creation looks up the record, attaches the display and hands out the first reference;
 * start() then waits for the display and for a key frame. The mutex guards the two listener
 * tokens, so each callback slot holds at most one listener.
 */
#include "native/session/native_session.hpp"

#include <utility>

#include "native/encoder/encoded_frame.hpp"
#include "native/simctl/simctl.hpp"

namespace kelmora::native::session {
namespace {

NativeError native_session_error(std::int64_t code, std::string description) {
  return NativeError{std::string(kNativeSessionDomain), code, std::move(description)};
}

}  // namespace

display::BridgeResult<Ref<ZRPNativeSession>> ZRPNativeSession::initWithUDID(const std::string& udid, Options options) {
  auto record = simctl::ZRPSimctl().simulatorWithUDID(udid);
  if (!record.ok()) return std::move(record).error();
  // The name falls back to the UDID when the record has no name, an empty one or one that is not a
  // string.
  std::string name = udid;
  if (auto found = record->find("name"); found != record->end() && found->is_string() &&
                                         !found->get_ref<const std::string&>().empty())
    name = found->get<std::string>();

  auto session = ZRPPrivateSimulatorSession::initWithUDID(udid, name, options.encoder);
  if (!session.ok()) return std::move(session).error();
  return Ref<ZRPNativeSession>::adopt(new ZRPNativeSession(udid, std::move(*session), std::move(options)));
}

ZRPNativeSession::ZRPNativeSession(std::string udid, std::shared_ptr<ZRPPrivateSimulatorSession> session,
                                   Options options)
    : udid_(std::move(udid)),
      session_(std::move(session)),
      ready_timeout_s_(options.ready_timeout_s),
      first_frame_timeout_s_(options.first_frame_timeout_s) {}

ZRPNativeSession::~ZRPNativeSession() { disconnect(); }

display::BridgeResult<void> ZRPNativeSession::start() {
  if (!session_->waitUntilReadyWithTimeout(ready_timeout_s_))
    return native_session_error(1, "Timed out waiting for the private simulator display to become ready.");
  // Asked for ahead of the wait, which is met by any key frame stored since creation, so a retry
  // after a late frame can succeed at once.
  session_->requestKeyFrameRefresh();
  if (!session_->waitForFirstEncodedFrameWithTimeout(first_frame_timeout_s_))
    return native_session_error(2, "Timed out waiting for the first encoded simulator frame.");
  return {};
}

void ZRPNativeSession::setFrameCallback(zrp_native_frame_callback callback, void* user_data) {
  std::lock_guard lock(mutex_);
  // Removal comes before the null check, so null just clears the slot, and a replaced callback is
  // out before the new one goes in.
  remove_listener_locked();
  if (!callback) return;
  // The pair travels with the listener: a frame goes out with exactly one registered pair.
  listener_token_ = session_->addEncodedFrameListener(
      [callback, user_data](const encoder::EncodedFrame& frame, std::uint64_t sequence) {
        (void)encoder::deliver_encoded_frame(frame, sequence, callback, user_data);
      });
}

void ZRPNativeSession::setEndCallback(zrp_native_session_end_callback callback, void* user_data) {
  std::lock_guard lock(mutex_);
  remove_end_listener_locked();
  if (!callback) return;
  end_token_ = session_->addDisplayEndListener([callback, user_data] { callback(user_data); });
}

void ZRPNativeSession::disconnect() {
  {
    // The listeners go first, so neither callback is registered while the private session shuts
    // down; the lock covers just the tokens.
    std::lock_guard lock(mutex_);
    remove_listener_locked();
    remove_end_listener_locked();
  }
  session_->disconnect();
}

void ZRPNativeSession::remove_end_listener_locked() {
  if (!end_token_) return;
  session_->removeDisplayEndListener(*end_token_);
  end_token_.reset();
}

void ZRPNativeSession::remove_listener_locked() {
  if (!listener_token_) return;
  session_->removeEncodedFrameListener(*listener_token_);
  listener_token_.reset();
}

}  // namespace kelmora::native::session
