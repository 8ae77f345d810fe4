#pragma once
// The control queue of one control connection (a WebSocket or a control data channel): its
// messages run one at a time, in arrival order, against one simulator. Runs of "moved" touches
// that piled up meanwhile shrink to the newest; a two-finger gesture keeps one native input
// session open until it ends or the queue has been idle for 5 s; Apple TV touches become remote
// keys. The queue runs on the blocking pool only while it has work (or an input session open),
// so an idle connection holds no thread. Nothing is reported back to the client.
//
// A connection's inbox is bounded: a move that follows a waiting move replaces it, and past
// `kControlPendingLimit` waiting messages the next one is refused (the connection decides what
// follows). When the connection ends, what still waits is dropped (the message on the device
// finishes) and a finger still down is lifted where it last was.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control/control_message.hpp"
#include "error/app_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/session.hpp"

namespace kelmora::control {

//! An open persistent input session; closing it is dropping the last handle.
class ControlInput {
 public:
  virtual ~ControlInput() = default;
  //! One two-finger touch (any other message is refused).
  virtual error::AppResult<void> run_multitouch(const ControlMessage& message) = 0;
};

//! The device side the queue drives. Every call blocks; the queue makes them on a pool thread.
class ControlDevice {
 public:
  virtual ~ControlDevice() = default;
  virtual bool is_tvos() const = 0;
  //! `run_control_message` without the pool hop.
  virtual error::AppResult<void> run_message(const ControlMessage& message) = 0;
  //! One Apple TV remote key (modifier mask 0).
  virtual error::AppResult<void> send_tvos_key(std::uint16_t usage) = 0;
  virtual error::AppResult<void> toggle_appearance() = 0;
  virtual error::AppResult<std::shared_ptr<ControlInput>> open_input() = 0;
};

//! The simulator behind `session` (UDID `device_id`) through the session and the native bridge.
std::unique_ptr<ControlDevice> simulator_control_device(std::string device_id, simulators::session::SimulatorSession session);

//! Messages a connection may have waiting (merged moves count once); no real client comes near.
inline constexpr std::size_t kControlPendingLimit = 1024;

//! What became of a message handed to a queue.
enum class ControlSend {
  queued,
  //! Refused: the connection already has its limit of messages waiting. The queue goes on.
  full,
  //! Refused: the queue has ended (or was stopped).
  closed,
};

//! The sending end of one queue; copies share it. When the last copy is gone the queue ends:
//! the message on the device finishes, the waiting ones are dropped, a finger still down is
//! lifted (the touch ends where it last was, a two-finger gesture too) and a button still held
//! is released.
class ControlSender {
 public:
  ControlSender() = default;
  //! Hands one message to the queue without waiting.
  ControlSend send(ControlMessage message) const;
  explicit operator bool() const { return token_ != nullptr; }

  struct Token;

 private:
  friend ControlSender start_control_queue(std::shared_ptr<runtime::BlockingPool>, std::string,
                                           std::unique_ptr<ControlDevice>, std::function<void()>,
                                           std::chrono::milliseconds, std::size_t);
  explicit ControlSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};

//! Starts the queue of one connection; `on_end` runs once, on a pool thread, after the queue
//! has ended (the input session closed). `idle_close` is how long an open input session waits
//! for the next message; `pending_limit` how many messages may wait.
ControlSender start_control_queue(std::shared_ptr<runtime::BlockingPool> pool, std::string device_id,
                                  std::unique_ptr<ControlDevice> device, std::function<void()> on_end = {},
                                  std::chrono::milliseconds idle_close = std::chrono::seconds(5),
                                  std::size_t pending_limit = kControlPendingLimit);

//! Stops every control queue of the process, now and for good, as if each connection had
//! ended: pending messages are dropped, a finger still down is lifted, then each queue ends.
//! Queues started later end at once. Returns without waiting; the lifts run on the blocking pool.
void stop_control_queues();

//! The queue of a simulator connection over its (started) session.
ControlSender run_control_queue(std::shared_ptr<runtime::BlockingPool> pool, std::string device_id,
                                simulators::session::SimulatorSession session, std::function<void()> on_end = {});

//! The touch reduction of an Apple TV connection: a drag becomes one arrow key, a tap Enter.
struct TvosControlTouchGesture {
  std::optional<std::pair<double, double>> start;
  std::optional<std::pair<double, double>> last;
  //! No key, a HID key code, or `BadRequest` for an unknown phase (the state is then unchanged).
  error::AppResult<std::optional<std::uint16_t>> update(std::string_view phase, double x, double y);
};

//! One message through the session (refusals as `BadRequest`, native failures as `Native`).
//! Blocks: call on the blocking pool.
error::AppResult<void> run_control_message(const ControlMessage& message,
                                           const simulators::session::SimulatorSession& session);
//! The Apple TV road: touches through `gesture`, everything else through `run_control_message`.
error::AppResult<void> run_tvos_control_message(const ControlMessage& message, ControlDevice& device,
                                                TvosControlTouchGesture& gesture);
//! Exactly "moved" on a touch or edge touch: a message that a later such move may replace.
bool control_message_is_move(const ControlMessage& message);
//! Exactly "ended" or "cancelled" on a touch, edge touch or two-finger touch.
bool control_message_ends_touch(const ControlMessage& message);

}  // namespace kelmora::control

// The control connections name these executors and the Apple TV reduction in api::routes.
namespace kelmora::api::routes {
using control::TvosControlTouchGesture;
using control::control_message_ends_touch;
using control::run_control_message;
using control::run_control_queue;
using control::run_tvos_control_message;
}  // namespace kelmora::api::routes
