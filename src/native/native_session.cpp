/*
 * Runs one streaming session over a native handle: input calls go down to it, while frames and the
 * end signal come back through callbacks. The handle, both handlers and their locks sit in a
 * heap-allocated State whose address the native layer receives as user data. Calls share a lock
 * for their duration and closing takes it alone, so the handle cannot be destroyed under a running
 * call. Closing clears the callbacks, waits for handlers in progress and only then destroys the
 * handle. Later calls fail, do nothing or return a default.
 */
#include "native/native_session.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "native/c_text.hpp"
#include "native/frame_packet.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

// Moving the session moves only the pointer to this object, so the address registered with the
// callbacks stays valid.
struct NativeSession::State {
  explicit State(zrp_native_session* h) : handle(h) {}
  // Calls hold it shared for their whole length; `close` holds it alone.
  std::shared_mutex calls;
  // Null once the session is closed. Read under the shared call lock and changed only under the
  // exclusive one.
  zrp_native_session* handle;
  // Held while the handler runs and while it is replaced.
  std::mutex frame_mutex;
  FrameHandler handler;

  static void deliver(const zrp_native_frame* record, void* user_data) {
    if (record == nullptr) return;
    // Converted before the lock is taken and before the handler is looked up, so the byte ranges
    // are released even when nobody listens.
    auto packet = session_frame_packet(*record);  // releases both byte ranges
    if (!packet) return;
    auto* state = static_cast<State*>(user_data);
    // Held while the handler runs, so a frame handler must not replace itself or close this
    // session: either would wait for this same non-recursive mutex.
    std::lock_guard lock(state->frame_mutex);
    if (state->handler) state->handler(std::move(packet));
  }

  // Held while the end handler runs and while it is replaced.
  std::mutex end_mutex;
  EndHandler end_handler;

  static void ended(void* user_data) {
    auto* state = static_cast<State*>(user_data);
    // The end handler is bound by the same rule: it runs under `end_mutex`, so it must not close
    // the session or replace itself.
    std::lock_guard lock(state->end_mutex);
    if (state->end_handler) state->end_handler();
  }
};

namespace {

// With no native text to take, a closed or moved-from session reports the generic unknown error.
error::AppResult<void> closed_failure() { return take_error_or_unknown(nullptr); }

}  // namespace

NativeSession::NativeSession(zrp_native_session* handle) : state_(std::make_unique<State>(handle)) {}
// Defaulted here, where State is a complete type. The source is left with a null `state_`, which
// the methods treat as closed.
NativeSession::NativeSession(NativeSession&& other) noexcept = default;

NativeSession& NativeSession::operator=(NativeSession&& other) noexcept {
  if (this != &other) {
    // Has to come before the move: replacing `state_` frees the old State, and its callbacks would
    // still point there.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

NativeSession::~NativeSession() { close(); }

// Can be called repeatedly: a null `state_` or a handle already taken ends it early.
void NativeSession::close() noexcept {
  if (!state_) return;
  // Waits for calls in progress to finish and keeps new ones out until the handle is gone.
  std::unique_lock calls(state_->calls);
  // Emptied under the exclusive lock, so a call that was waiting finds null and takes its closed
  // path.
  zrp_native_session* handle = std::exchange(state_->handle, nullptr);
  if (handle == nullptr) return;
  // No frame reaches the handler once the callback is cleared and a delivery in progress ended.
  zrp_native_session_set_frame_callback(handle, nullptr, nullptr);
  zrp_native_session_set_end_callback(handle, nullptr, nullptr);
  {
    // Taking the mutex waits out a delivery that began before the callback was cleared; one that
    // arrives late finds no handler.
    std::lock_guard lock(state_->frame_mutex);
    state_->handler = nullptr;
  }
  {
    std::lock_guard lock(state_->end_mutex);
    state_->end_handler = nullptr;
  }
  // Last, because the steps above still use the handle or wait for handlers that may be running.
  zrp_native_session_destroy(handle);
}

// Runs `call` on the live handle, holding the call lock; `closed` when there is none.
template <class R, class F>
R NativeSession::with_handle(R closed, F&& call) const {
  // `state_` is null only after a move, and there is then no lock to take either, so this test
  // comes first.
  if (!state_) return closed;
  // Shared, so several threads may be inside native calls at once; only `close` is held off until
  // `call` returns.
  std::shared_lock lock(state_->calls);
  if (state_->handle == nullptr) return closed;
  return call(state_->handle);
}

// One input call: its error slot becomes the result.
template <class F>
error::AppResult<void> NativeSession::native_call(F&& call) const {
  return with_handle(closed_failure(), [&](zrp_native_session* handle) {
    char* error = nullptr;
    // `call` receives the live handle and the address of the error slot; the input methods below
    // supply it.
    const bool ok = call(handle, &error);
    return outcome(ok, &error);
  });
}

error::AppResult<void> NativeSession::start() const {
  return with_handle(closed_failure(), [](zrp_native_session* handle) {
    char* error = nullptr;
    if (zrp_native_session_start(handle, &error)) {
      // Text may be present even when the start succeeded; it is released here and not reported.
      if (error != nullptr) zrp_native_free_string(error);
      return error::AppResult<void>();
    }
    return error::AppResult<void>(take_error_or_unknown(error));
  });
}

void NativeSession::request_refresh() const {
  // The comma expression gives the lambda an int to return, since `with_handle` needs a value for
  // both paths. The 0 is discarded, and a closed session ignores the request silently.
  with_handle(0, [](zrp_native_session* handle) { return zrp_native_session_request_refresh(handle), 0; });
}

void NativeSession::request_keyframe() const {
  with_handle(0, [](zrp_native_session* handle) { return zrp_native_session_request_keyframe(handle), 0; });
}

void NativeSession::reconfigure_video_encoder() const {
  with_handle(0, [](zrp_native_session* handle) { return zrp_native_session_reconfigure_video_encoder(handle), 0; });
}

void NativeSession::set_client_foreground(bool foreground) const {
  with_handle(0, [foreground](zrp_native_session* handle) {
    return zrp_native_session_set_client_foreground(handle, foreground), 0;
  });
}

std::uint32_t NativeSession::rotation_quarter_turns() const {
  return with_handle(std::uint32_t{0}, [](zrp_native_session* handle) {
    // Keeps the two lowest bits, so the answer lies in 0 to 3: a native value of 5 becomes 1. A
    // closed session answers 0.
    return zrp_native_session_rotation_quarter_turns(handle) & 3u;
  });
}

// Clears the callback, swaps the handler under its mutex, then registers again. On return the old
// handler is neither running nor reachable. An empty handler leaves the callback cleared, and on a
// closed session the new handler is dropped.
void NativeSession::set_frame_handler(FrameHandler handler) const {
  with_handle(0, [&](zrp_native_session* handle) {
    zrp_native_session_set_frame_callback(handle, nullptr, nullptr);
    bool installed;
    {
      std::lock_guard lock(state_->frame_mutex);  // waits for a delivery in progress
      state_->handler = std::move(handler);
      installed = static_cast<bool>(state_->handler);
    }
    // Registered only after the handler is stored, so the first frame already finds it.
    if (installed) zrp_native_session_set_frame_callback(handle, &State::deliver, state_.get());
    return 0;
  });
}

// Follows the same order as `set_frame_handler`, with its own mutex, so replacing one handler does
// not wait for the other to finish.
void NativeSession::set_end_handler(EndHandler handler) const {
  with_handle(0, [&](zrp_native_session* handle) {
    zrp_native_session_set_end_callback(handle, nullptr, nullptr);
    bool installed;
    {
      std::lock_guard lock(state_->end_mutex);  // waits for a call in progress
      state_->end_handler = std::move(handler);
      installed = static_cast<bool>(state_->end_handler);
    }
    if (installed) zrp_native_session_set_end_callback(handle, &State::ended, state_.get());
    return 0;
  });
}

error::AppResult<void> NativeSession::press_home() const {
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_press_home(handle, error);
  });
}

error::AppResult<void> NativeSession::send_touch(std::string_view phase, double x, double y) const {
  // Converted before the call lock is taken, so a phase holding a NUL is refused with its own
  // error even on a closed session.
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_send_touch(handle, word->c_str(), x, y, error);
  });
}

error::AppResult<void> NativeSession::send_edge_touch(std::string_view phase, std::uint32_t edge, double x,
                                                      double y) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_send_edge_touch(handle, word->c_str(), edge, x, y, error);
  });
}

error::AppResult<void> NativeSession::send_multitouch(std::string_view phase, double x1, double y1, double x2,
                                                      double y2) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_send_multitouch(handle, word->c_str(), x1, y1, x2, y2, error);
  });
}

error::AppResult<void> NativeSession::send_key(std::uint16_t usage, std::uint32_t modifiers) const {
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_send_key(handle, usage, modifiers, error);
  });
}

error::AppResult<void> NativeSession::press_button(std::string_view button, std::uint32_t duration_ms) const {
  auto name = c_string(button);
  if (!name.ok()) return std::move(name).error();
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_press_button(handle, name->c_str(), duration_ms, error);
  });
}

error::AppResult<void> NativeSession::send_button(std::string_view button, bool pressed,
                                                  std::optional<std::uint32_t> usage_page,
                                                  std::optional<std::uint32_t> usage) const {
  auto name = c_string(button);
  if (!name.ok()) return std::move(name).error();
  // A lone value does not count: page 12 without a usage is sent with the flag false, as 12 and 0.
  const bool has_usage = usage_page.has_value() && usage.has_value();
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_send_button(handle, name->c_str(), pressed, has_usage, usage_page.value_or(0), usage.value_or(0), error);
  });
}

error::AppResult<void> NativeSession::rotate_crown(double delta) const {
  // NaN and infinities stop here, before the handle is looked at; zero and negative deltas pass.
  if (!std::isfinite(delta)) return error::AppError::bad_request("Digital Crown delta must be finite.");
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_rotate_crown(handle, delta, error);
  });
}

error::AppResult<void> NativeSession::rotate_left() const {
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_rotate_left(handle, error);
  });
}

error::AppResult<void> NativeSession::rotate_right() const {
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_rotate_right(handle, error);
  });
}

error::AppResult<void> NativeSession::open_app_switcher() const {
  return native_call([&](zrp_native_session* handle, char** error) {
    return zrp_native_session_open_app_switcher(handle, error);
  });
}

nlohmann::json NativeSession::video_encoder_stats() const {
  // The closed error is wrapped again as a string result so that both paths of `with_handle` have
  // one type.
  auto text = with_handle(error::AppResult<std::string>(closed_failure().error()), [](zrp_native_session* handle) {
    return string_from_raw(zrp_native_session_video_encoder_stats(handle), nullptr);
  });
  // Failures are not reported: a closed session, a failed read and text that is not JSON each give
  // an empty object. Text that parses is returned whatever its JSON type.
  if (!text.ok()) return nlohmann::json::object();
  auto value = json::parse_nlohmann(*text, false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace kelmora::native::bridge
