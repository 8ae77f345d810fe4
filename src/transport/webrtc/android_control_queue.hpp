#pragma once
// The control queue of one Android data channel: control messages run one after the other on
// the blocking pool, each touch as one emulator touch event, runs of "moved" touches merged into
// the newest. No input session, no idle timer; failures are logged and end only their message.
// At most `control::kControlPendingLimit` messages wait; a flood past it is dropped.
#include <functional>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "control/android_control.hpp"
#include "control/control_message.hpp"
#include "control/control_queue.hpp"
#include "error/app_error.hpp"

namespace kelmora::transport::webrtc {

//! The sending end of one Android channel's queue; copies share it. When the last copy is gone
//! the queue ends once what was already queued has run.
class AndroidControlQueueSender {
 public:
  AndroidControlQueueSender() = default;
  //! Hands one message to the queue without waiting; false once the queue has ended.
  bool send(api::routes::ControlMessage message) const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit AndroidControlQueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

//! Starts the queue task of one accepted Android channel of `device_id`.
AndroidControlQueueSender run_android_webrtc_control_queue(api::routes::AppState state, std::string device_id);

using AndroidControlDone = std::function<void(error::AppResult<void>)>;

//! Executes one message on the emulator: a touch, edge touch or two-finger touch (its first
//! finger) as one touch at its point, which must be finite and is clamped into 0..1; every
//! other message by the Android control table as one blocking-pool task (join failure
//! "Failed to join Android control task: {}"). `done` runs on a pool thread.
void run_android_webrtc_control_message(const api::routes::AppState& state, std::string device_id,
                                        api::routes::ControlMessage message, AndroidControlDone done);
//! `AndroidBridge::send_touch` as one blocking-pool task (join failure "Failed to join Android
//! touch task: {}").
void handle_android_webrtc_touch(const api::routes::AppState& state, std::string device_id, std::string phase,
                                 double x, double y, AndroidControlDone done);

// The same over a given device side (the bridge's for the functions above).

void run_android_webrtc_control_message(runtime::BlockingPool& pool,
                                        std::shared_ptr<control::AndroidControlDevice> device,
                                        api::routes::ControlMessage message, AndroidControlDone done);
void handle_android_webrtc_touch(runtime::BlockingPool& pool, std::shared_ptr<control::AndroidControlDevice> device,
                                 std::string phase, double x, double y, AndroidControlDone done);
//! `on_end` runs once, on a pool thread (or the caller's), when the last sender is gone and
//! what was queued has run, or when the pool shuts down. Past `pending_limit` waiting messages
//! (merged moves count once) further ones are dropped with a warning, the end of a touch
//! excepted; `send` still answers true, as the queue goes on.
AndroidControlQueueSender run_android_webrtc_control_queue(std::shared_ptr<runtime::BlockingPool> pool,
                                                           std::string device_id,
                                                           std::shared_ptr<control::AndroidControlDevice> device,
                                                           std::function<void()> on_end = {},
                                                           std::size_t pending_limit = control::kControlPendingLimit);

}  // namespace kelmora::transport::webrtc
