/*
 * Drives the control socket of an emulator as a chain of callbacks: a frame is read and parsed,
 * its message runs as a bridge job, and the end of that job asks for the next frame. With one job
 * under way per connection, messages take effect in the order they arrive. The two run functions
 * also work without a socket, for callers that have a message or a touch at hand.
 */
#include "control/android_control_socket.hpp"

#include <nlohmann/json.hpp>

#include "android/device_jobs.hpp"
#include "control/android_control.hpp"
#include "json/text.hpp"
#include "text/utf8.hpp"

namespace kelmora::control {

namespace {

// One connection: reads a frame, runs its message, then reads the next. The pending read holds
// the connection; a read that can no longer end drops it.
struct AndroidControlConnection : std::enable_shared_from_this<AndroidControlConnection> {
  AndroidControlConnection(std::shared_ptr<http::WebSocket> s, std::shared_ptr<runtime::BlockingPool> p,
                           std::string id)
      : socket(std::move(s)), pool(std::move(p)), device_id(std::move(id)) {}

  std::shared_ptr<http::WebSocket> socket;
  std::shared_ptr<runtime::BlockingPool> pool;
  std::string device_id;

  // Uses shared_from_this, so the connection has to be owned by a shared_ptr before the first
  // call.
  void read() {
    socket->read_message(
        [self = shared_from_this()](error::Result<std::optional<http::WebSocket::Message>, std::string> read) {
          // A close frame, the end of the stream or a read error ends the connection.
          if (!read.ok() || !*read) return;
          self->take(std::move(**read));
        });
  }

  void take(http::WebSocket::Message frame) {
    using Kind = http::WebSocket::Message::Kind;
    if (frame.kind == Kind::Ping || frame.kind == Kind::Pong) return read();
    // Binary frames holding valid UTF-8 are parsed just like text; others are skipped and the
    // connection stays open.
    if (frame.kind == Kind::Binary && !text::is_valid_utf8(frame.data)) return read();
    auto message = read_control_message(frame.data);
    if (!message.ok()) return read();
    // The callback's reference keeps the connection alive while the job runs, when no read is
    // pending. Reading sooner would let a second job start before this one ends.
    run_android_control_message(*pool, device_id, std::move(*message),
                                [self = shared_from_this()](error::AppResult<void>) { self->read(); });
  }
};

}  // namespace

void handle_android_control_socket(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<runtime::BlockingPool> pool,
                                   std::string device_id) {
  // Sent before the first read, and while `device_id` still holds its value: it is moved away
  // below.
  socket->send_text(json::dump(nlohmann::json{{"platform", "android-emulator"}, {"type", "ready"}, {"udid", device_id}},
                               json::InvalidUtf8::replace));
  std::make_shared<AndroidControlConnection>(std::move(socket), std::move(pool), std::move(device_id))->read();
}

void run_android_control_message(runtime::BlockingPool& pool, std::string device_id, ControlMessage message,
                                 AndroidControlResult done) {
  // `touch->phase` points into `message`, which ends with this function, so the job gets a string
  // of its own.
  if (auto touch = android_control_touch(message))
    return handle_android_control_touch(pool, std::move(device_id), std::string(touch->phase), touch->x, touch->y,
                                        std::move(done));
  android::run_android_action<void>(
      pool,
      [device_id = std::move(device_id), message = std::move(message)](const android::AndroidBridge& bridge) {
        // Made for this job alone, with its own copy of the bridge object.
        AndroidBridgeControl device(bridge, device_id);
        return execute_android_control_message(device, message);
      },
      std::move(done));
}

void handle_android_control_touch(runtime::BlockingPool& pool, std::string device_id, std::string phase, double x,
                                  double y, AndroidControlResult done) {
  // The job owns its id and phase, because it may run after this function has returned.
  android::run_android_action<void>(
      pool,
      [device_id = std::move(device_id), phase = std::move(phase), x, y](const android::AndroidBridge& bridge) {
        return bridge.send_touch(device_id, phase, x, y);
      },
      std::move(done));
}

}  // namespace kelmora::control
