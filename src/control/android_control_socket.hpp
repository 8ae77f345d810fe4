#pragma once
// The control WebSocket of an Android emulator: a greeting, then each control message executed
// through the Android bridge and awaited before the next frame is read. Results, failures and
// unreadable messages are dropped; nothing but the greeting is sent.
#include <functional>
#include <memory>
#include <string>

#include "control/control_message.hpp"
#include "error/app_error.hpp"
#include "http/websocket.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::control {

using AndroidControlResult = std::function<void(error::AppResult<void>)>;

//! Greets with {"platform":"android-emulator","type":"ready","udid":<id>} and runs the messages
//! one at a time until the connection ends.
void handle_android_control_socket(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<runtime::BlockingPool> pool,
                                   std::string device_id);

//! One message on the emulator: the touches (an edge touch's and a two-finger touch's first
//! point) through `handle_android_control_touch`, everything else by the Android control table,
//! each as one Android bridge job. `done` runs on a pool thread.
void run_android_control_message(runtime::BlockingPool& pool, std::string device_id, ControlMessage message,
                                 AndroidControlResult done);

//! `AndroidBridge::send_touch` with the phase and point as received, as one Android bridge job.
void handle_android_control_touch(runtime::BlockingPool& pool, std::string device_id, std::string phase, double x,
                                  double y, AndroidControlResult done);

}  // namespace kelmora::control

// The live-stream route names these three in api::routes.
namespace kelmora::api::routes {
using control::handle_android_control_socket;
using control::handle_android_control_touch;
using control::run_android_control_message;
}  // namespace kelmora::api::routes
